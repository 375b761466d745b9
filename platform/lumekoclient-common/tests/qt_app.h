// One Qt GUI application for the whole test program, made on first use.
#pragma once

#include <QGuiApplication>

inline QGuiApplication& testApplication() {
    static int argc = 1;
    static char name[] = "lumekoclient-common-tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QGuiApplication(argc, argv);  // kept for the life of the process
    return *app;
}
