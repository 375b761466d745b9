// The "launcher" category and the empty AndroidInterface class.
#include <gtest/gtest.h>

#include <cstring>

#include "androidinterface.h"
#include "launchercategory.h"

// The launcher() function gives back a category named "launcher" with debug, info, warning and
// critical output all enabled, and each call yields the same object.
TEST(LauncherCategory, NamedLauncherWithEverySeverityEnabled) {
    const QLoggingCategory& category = launcher();
    EXPECT_STREQ(category.categoryName(), "launcher");
    EXPECT_TRUE(category.isDebugEnabled());
    EXPECT_TRUE(category.isInfoEnabled());
    EXPECT_TRUE(category.isWarningEnabled());
    EXPECT_TRUE(category.isCriticalEnabled());
    EXPECT_EQ(&launcher(), &category);  // one object, made once
}

// AndroidInterface adds nothing to QObject's meta-object: QObject is its direct superclass, and
// the property and method counts equal QObject's own.
TEST(AndroidInterface, DeclaresOnlyItsMetaObject) {
    const QMetaObject& meta = zt7::client::AndroidInterface::staticMetaObject;
    EXPECT_STREQ(meta.className(), "zt7::client::AndroidInterface");
    EXPECT_EQ(meta.superClass(), &QObject::staticMetaObject);
    EXPECT_EQ(meta.propertyCount(), QObject::staticMetaObject.propertyCount());
    EXPECT_EQ(meta.methodCount(), QObject::staticMetaObject.methodCount());
    zt7::client::AndroidInterface object;
    // qt_metacast returns the object only for its fully qualified class name or for QObject, and
    // null for any other name.
    EXPECT_EQ(object.qt_metacast("zt7::client::AndroidInterface"), &object);
    EXPECT_EQ(object.qt_metacast("QObject"), static_cast<QObject*>(&object));
    EXPECT_EQ(object.qt_metacast("Other"), nullptr);
}
