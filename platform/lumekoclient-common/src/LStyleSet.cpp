// Looks the attachee's values up in its QML engine's style engine and follows its changes.
#include "LStyleSet.h"

#include <QQmlEngine>

#include "LStyleEngine.h"

namespace lumeko::client {

// The attached object is the attachee's child and dies with it. attachee_ reads as null once the
// attachee is destroyed.
LStyleSet::LStyleSet(QObject* attachee) : QObject(attachee), attachee_(attachee) {}

LStyleSet* LStyleSet::qmlAttachedProperties(QObject* object) { return new LStyleSet(object); }

QString LStyleSet::typeNameOf(const char* className) {
    QString name = QString::fromLatin1(className);
    // Cuts the suffix QML adds to its types' class names, so "LText_QMLTYPE_3" becomes "LText". A
    // marker at position 0 is kept.
    for (const char* marker : {"_QMLTYPE_", "_QML_"}) {
        const auto at = name.indexOf(QLatin1String(marker));
        if (at > 0) name.truncate(at);
    }
    const auto scope = name.lastIndexOf(QLatin1String("::"));
    if (scope >= 0) name = name.mid(scope + 2);
    // Qt Quick's own types drop the prefix, so "QQuickRectangle" becomes "Rectangle". A bare
    // "QQuick" is kept.
    if (name.startsWith(QLatin1String("QQuick")) && name.size() > 6) name = name.mid(6);
    return name;
}

QString LStyleSet::styleClass() const {
    // A class set explicitly wins. Otherwise the name is derived from the attachee's type on each
    // call.
    if (!styleClass_.isEmpty() || !attachee_) return styleClass_;
    return typeNameOf(attachee_->metaObject()->className());
}

void LStyleSet::setStyleClass(const QString& styleClass) {
    if (styleClass == styleClass_) return;
    styleClass_ = styleClass;
    emit styleClassChanged();
    // Every looked-up value depends on the class, so the style is reported as changed too.
    emit styleChanged();
}

LStyleEngine* LStyleSet::engine() const {
    if (!engine_ && attachee_) {
        // Attached objects exist before the sheets are set: connect on first lookup.
        engine_ = LStyleEngine::forEngine(qmlEngine(attachee_));
        if (engine_) connect(engine_, &LStyleEngine::styleChanged, this, &LStyleSet::styleChanged);
    }
    return engine_;
}

QColor LStyleSet::colour(const char* key) const {
    auto* e = engine();
    if (!e) return {};
    const QVariant v = e->value(styleClass(), QString::fromLatin1(key));
    // Values already converted to colours pass through directly. Any other value is parsed as a
    // colour name, and a missing key gives an invalid colour.
    if (v.typeId() == QMetaType::QColor) return v.value<QColor>();
    return QColor::fromString(v.toString());
}

QFont LStyleSet::font() const {
    QFont font;
    auto* e = engine();
    if (!e) return font;
    const auto cls = styleClass();
    const QVariant family = e->value(cls, QStringLiteral("font-family"));
    if (family.isValid()) font.setFamily(family.toString());
    const QVariant size = e->value(cls, QStringLiteral("font-size"));
    // Only a positive numeric font-size applies, rounded to whole pixels, so 13.6 gives 14.
    if (size.typeId() == QMetaType::Double && size.toDouble() > 0) font.setPixelSize(qRound(size.toDouble()));
    // Only the exact value "bold" sets bold. Other weights leave the font as it is.
    if (e->value(cls, QStringLiteral("font-weight")).toString() == QLatin1String("bold")) font.setBold(true);
    return font;
}

QVariantMap LStyleSet::values() const {
    auto* e = engine();
    return e ? e->values(styleClass()) : QVariantMap{};
}

}  // namespace lumeko::client
