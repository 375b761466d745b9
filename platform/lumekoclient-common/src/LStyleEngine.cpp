// Loads the two style sheets and converts their values for QML.
#include "LStyleEngine.h"

#include <stdexcept>

#include <QColor>
#include <QDebug>
#include <QFile>
#include <QQmlEngine>

namespace lumeko::client {
namespace {

// forEngine finds the style engine by this name among the QML engine's direct children, so
// repeated calls for one QML engine return the same object.
constexpr auto kObjectName = "lumekoStyleEngine";

QVariant convert(const std::string& text) {
    // Only text starting with '#' is tried as a colour. "#e6e8eb" becomes a QColor, while an
    // invalid colour such as "#zz" falls through to the number and text cases.
    if (!text.empty() && text.front() == '#') {
        const QColor colour(QString::fromStdString(text));
        if (colour.isValid()) return colour;
    }
    // QString reads numbers in the C locale, whatever the process locale is.
    const QString value = QString::fromStdString(text);
    bool isNumber = false;
    const double number = value.toDouble(&isNumber);
    // "13" or "1.5" becomes a double. Anything else, such as "bold" or "DejaVu Sans", stays a
    // string.
    if (isNumber) return number;
    return value;
}

}  // namespace

LStyleEngine::LStyleEngine(QObject* parent) : QObject(parent) {}

LStyleEngine* LStyleEngine::forEngine(QQmlEngine* engine) {
    if (!engine) return nullptr;
    if (auto* existing = engine->findChild<LStyleEngine*>(kObjectName, Qt::FindDirectChildrenOnly)) return existing;
    auto* created = new LStyleEngine(engine);
    created->setObjectName(kObjectName);
    return created;
}

void LStyleEngine::setStyleSheetSource(const QUrl& source) {
    // An equal URL is ignored, so the same source set again does not reload the file.
    if (source == appSource_) return;
    appSource_ = source;
    app_ = load(source);
    rebuild();
    emit styleSheetSourceChanged();
}

void LStyleEngine::setDefaultStyleSheetSource(const QUrl& source) {
    if (source == defaultSource_) return;
    defaultSource_ = source;
    defaults_ = load(source);
    rebuild();
    emit defaultStyleSheetSourceChanged();
}

// The cascade holds copies of both sheets, so it is rebuilt whenever either sheet is reloaded.
// styleChanged then lets each attached style set read its values again.
void LStyleEngine::rebuild() {
    cascade_ = StyleCascade(app_, defaults_);
    emit styleChanged();
}

QVariantMap LStyleEngine::values(const QString& styleClass) const {
    QVariantMap out;
    for (const auto& [key, text] : cascade_.values(styleClass.toStdString()))
        out.insert(QString::fromStdString(key), convert(text));
    return out;
}

QVariant LStyleEngine::value(const QString& styleClass, const QString& key) const {
    const auto text = cascade_.value(styleClass.toStdString(), key.toStdString());
    return text ? convert(*text) : QVariant();
}

StyleSheet LStyleEngine::load(const QUrl& source) {
    // An empty URL gives an empty sheet without a warning, which clears that level of the cascade.
    if (source.isEmpty()) return {};
    QString path;
    // "qrc:/style/x.style" maps to the resource path ":/style/x.style". "file:" URLs map to local
    // paths, and a URL with no scheme is read as a plain path.
    if (source.scheme() == QLatin1String("qrc"))
        path = QLatin1Char(':') + source.path();
    else if (source.isLocalFile())
        path = source.toLocalFile();
    else if (source.scheme().isEmpty())
        path = source.path();
    else {
        qWarning() << "Style sheet" << source.toString() << "is not a resource or a local file";
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Cannot read style sheet" << source.toString() << file.errorString();
        return {};
    }
    const QByteArray text = file.readAll();
    try {
        // A sheet with a syntax error is dropped as a whole, so its keys fall back to the other
        // sheet.
        return StyleSheet::parse(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    } catch (const std::invalid_argument& e) {
        qWarning() << "Style sheet" << source.toString() << "ignored:" << e.what();
        return {};
    }
}

}  // namespace lumeko::client
