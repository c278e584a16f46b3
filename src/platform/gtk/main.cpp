// The farrowlune executable with its desktop shell.

#include "lib/startup.h"
#include "logging/logging.h"
#include "platform/gtk/shell.h"
#include "platform/rendering.h"

int main(int argc, char** argv) {
    lib::fix_path_env();
    // Before GTK and WebKit read the environment (still one thread here).
    bool shared_memory = platform::prefer_shared_memory_rendering_without_gpu();
    platform::gtk::ShellOptions options;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        options.raw_args.push_back(a);
        // Lets WebDriver drive the real window (end-to-end tests).
        if (i > 0 && a == "--automation") options.automation = true;
        else options.args.push_back(a);
    }
    logging::init_logging();
    if (shared_memory)
        logging::info("farrowlune::platform", "No GPU render node: web views draw through shared memory");
    lib::ipc_builder();
    platform::gtk::Shell shell(std::move(options));
    return shell.run();
}
