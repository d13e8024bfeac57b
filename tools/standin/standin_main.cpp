// The stand-in web service as a program: serves on 127.0.0.1 until it gets
// SIGINT or SIGTERM. The first line on standard output names its address, the
// second the address of its second origin.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "standin_service.h"

int main(int argc, char** argv) {
  pixtrove::standin::Service::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--manual") == 0) {
      options.auto_approve = false;
    } else if (std::strcmp(argv[i], "--expires-in") == 0 && i + 1 < argc) {
      options.expires_in = std::stoll(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--manual] [--expires-in SECONDS]\n", argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask

  pixtrove::standin::Service service(options);
  if (!service.start()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("listening on %s\nsecond origin %s\n", service.base_url().c_str(), service.second_base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
