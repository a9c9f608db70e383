#include <cstdio>
#include <cstdlib>

#include "app/daemon.h"

int main(int argc, char** argv) {
  // The daemon lives for the whole process: when it returns, web connection threads
  // may still be inside a request, so the process ends without destroying what they
  // use. Everything written is flushed first.
  quolva::Daemon daemon(".");
  const int status = daemon.run(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
