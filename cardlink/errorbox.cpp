#include "errorbox.h"

#include <cstdio>

namespace cardlink {

namespace {
std::function<void(const QString&)>& BoxOverride() {
    static std::function<void(const QString&)> show;
    return show;
}
}  // namespace

void ShowErrorBox(const QString& text) {
    if (const auto& show = BoxOverride()) {
        show(text);
        return;
    }
    std::fprintf(stderr, "error: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void SetErrorBoxFunction(std::function<void(const QString&)> show) {
    BoxOverride() = std::move(show);
}

}  // namespace cardlink
