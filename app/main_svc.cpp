// srv_lumbrio_svc: the price-check server as a system service. The same server as srv_lumbrio,
// always headless: it links neither Qt Widgets nor Qt Gui, so it needs no display libraries.
#include "app/shell.h"

int main(int argc, char **argv)
{
    // The command line as given: debug mode counts every argument.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    lumbrio::preferPlainEventLoop();
    lumbrio::HeadlessApplication app(argc, argv);
    lumbrio::HeadlessFrontend front;
    return lumbrio::runServer(front, arguments);
}
