// velmora-test-web ROOT PREFIX: the test web servers of support/test_web.h
// for tests that cannot start them themselves (the Windows tests under
// Wine). Serves ROOT, keeps nginx's files in PREFIX, prints one line
//   HTTP_PORT TLS_PORT WRONG_NAME_PORT BAD_PORT SLOW_RATE CA_FILE
// and runs until its standard input ends or it gets SIGTERM; nginx is
// stopped either way.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "support/bad_web_server_posix.h"
#include "support/nginx_server_posix.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velmora-test-web ROOT PREFIX\n";
    return 2;
  }
  // SIGTERM and SIGINT are waited for, so that the destructors run.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    velmora::test::NginxServer nginx(argv[1], argv[2]);
    velmora::test::BadWebServer bad(argv[1]);
    std::cout << nginx.Port() << ' ' << nginx.TlsPort() << ' ' << nginx.WrongNamePort() << ' '
              << bad.Port() << ' ' << velmora::test::NginxServer::Options{}.slowBytesPerSecond
              << ' ' << nginx.CaFile() << std::endl;
    std::thread input([] {
      char buffer[256];
      while (read(0, buffer, sizeof buffer) > 0) {
      }
      kill(getpid(), SIGTERM);
    });
    input.detach();
    int received = 0;
    sigwait(&stopSignals, &received);
  } catch (const std::exception& error) {
    std::cerr << "velmora-test-web: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
