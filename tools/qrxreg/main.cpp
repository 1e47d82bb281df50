// qrxreg: the local server of the QRXReg class. It offers a camera's serial port
// as IUART objects on the D-Bus session (or system) bus; the bus starts it on the
// first request through its service file, and it leaves once unused for a while.
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>

#include "uart_object.h"

namespace {

// The signal handler reaches the server only through this pointer; it is null outside the window
// in which the server exists and the handlers are installed.
vexa::component::LocalServer* g_server = nullptr;

void OnSignal(int) {
  if (g_server) g_server->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  qrxreg::Settings settings;
  std::string error;
  // Loaded before the command line is parsed so the option defaults below come from the store and
  // environment; a load failure is reported only after parsing, which lets --help still print.
  bool settingsOk = qrxreg::LoadSettings(&settings, &error);

  CLI::App app{
      "qrxreg: the QRXReg server. Offers the serial port of one GigE Vision camera to Camera Link serial\n"
      "applications (clserqrx) as IUART objects on D-Bus. The bus starts it from its service file; it runs\n"
      "until no client has used it for --idle seconds.\n\n"
      "The camera is chosen like vexa-tool's --interface and --device, from (first found): these options,\n"
      "VEXA_QRXREG_INTERFACE / VEXA_QRXREG_DEVICE, or the string values Interface and Device of the\n"
      "settings store key Software\\Corvane\\Vexa\\QRXReg; without them, the first camera found. It is\n"
      "opened (control access) at the first serial call and kept while clients hold objects.\n"
      "The bus is the session bus unless VEXA_COMPONENT_BUS=system (or the store value\n"
      "Software\\Corvane\\Vexa\\Components\\Bus) says otherwise.",
      "qrxreg"};
  std::string interface, device;
  // These start at the loaded values, so capture_default_str shows the effective default in --help
  // and an absent option keeps the store or environment value.
  uint32_t readTimeout = settings.readTimeoutMs, idle = settings.idleSeconds;
  app.add_option("--interface", interface, "interface: name (e.g. Filter\\lo) or index");
  app.add_option("--device", device, "camera: name, index, MAC or IP address");
  app.add_option("--read-timeout", readTimeout,
                 "ms a read waits for the first byte (VEXA_QRXREG_READ_TIMEOUT, store ReadTimeout)")
      ->check(CLI::Range(0u, qrxreg::kMaxReadTimeoutMs))
      ->capture_default_str();
  app.add_option("--idle", idle, "seconds without clients before the server leaves")
      ->check(CLI::Range(1u, qrxreg::kMaxIdleSeconds))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  if (!settingsOk) {
    std::cerr << "qrxreg: " << error << std::endl;
    return 2;
  }
  // An empty string means the option was not given, so an empty --interface or --device cannot
  // clear a value from the environment or store.
  if (!interface.empty()) settings.interface = interface;
  if (!device.empty()) settings.device = device;
  settings.readTimeoutMs = readTimeout;
  settings.idleSeconds = idle;

  // Created with one reference; the server takes its own and the one from new is dropped right
  // after.
  vexa::component::IClassFactory* factory = new qrxreg::UartFactory(settings, std::cerr);
  int rc;
  {
    vexa::component::LocalServer server(vexa::clser::kClsidQRXReg, factory);
    factory->Release();  // the server holds it
    server.AddStub(vexa::clser::kIidUART, vexa::clser::InstallUartStub);
    // Set before the handlers are installed and cleared after the defaults are restored, so a
    // signal never sees a pointer to a destroyed server.
    g_server = &server;
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    // Blocks until Stop is called from a signal or no client has used the server for idleSeconds;
    // a nonzero result comes with a message in error.
    rc = server.Run(settings.bus, std::chrono::seconds(settings.idleSeconds), &error);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    g_server = nullptr;
  }
  // Only a failing run prints; the server has already been destroyed at the end of the block
  // above.
  if (rc != 0) std::cerr << "qrxreg: " << error << std::endl;
  return rc;
}
