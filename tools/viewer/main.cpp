// vexa-viewer: a camera's live image beside its feature explorer.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "viewer_window.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
}

int main(int argc, char** argv) {
  vexaviewer::ViewerOptions o;
  CLI::App cli(
      "vexa-viewer: live images of a GigE Vision camera beside its features (Qt options such as "
      "-platform offscreen are accepted too)",
      "vexa-viewer");
  cli.add_option("--interface", o.interfaceName, "interface name (default: every interface)");
  cli.add_option("--device", o.device,
                 "camera: part of its name (e.g. its MAC) or its IP address (default: the first)");
  cli.add_option("--frames", o.frames, "quit after showing this many frames (0: run until closed)")
      ->check(CLI::Range(0, 100000000));
  cli.add_option("--snapshot", o.snapshot, "with --frames: save the last frame as this PNG file");
  cli.add_option("--screenshot", o.screenshot, "with --frames: save the window as this PNG file");
  cli.add_option("--timeout", o.timeoutMs, "with --frames: give up after this many ms without a frame")
      ->check(CLI::Range(100, 3600000));
  // --help needs no display: answer it before Qt looks for one.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(cli.help().c_str(), stdout);
      return 0;
    }
  // Qt takes its own options (-platform offscreen, ...) out of argv first.
  QApplication app(argc, argv);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  vexaviewer::ViewerWindow window(o);
  std::string why;
  if (!window.Open(&why)) {
    std::fprintf(stderr, "vexa-viewer: %s\n", why.c_str());
    return 3;
  }
  window.show();
  if (o.frames > 0 && !window.Start(&why)) {
    std::fprintf(stderr, "vexa-viewer: %s\n", why.c_str());
    return 1;
  }
  // A signal only sets a flag; the event loop notices it and closes the camera.
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [] {
    if (g_stop) QApplication::exit(130);
  });
  poll.start(100);
  return app.exec();
}
