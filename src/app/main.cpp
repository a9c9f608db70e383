#include <cstdio>
#include <cstdlib>

#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/daemon.h"
#include "app/record.h"
#include "app/replay_command.h"

int main(int argc, char** argv) {
  // Two offline commands share the binary: they trade nothing and touch no file of
  // the working directory.
  if (argc > 1 && (std::string(argv[1]) == "replay" || std::string(argv[1]) == "record")) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    const int status = std::string(argv[1]) == "replay" ? quolva::run_replay_command(args, std::cout, std::cerr)
                                                        : quolva::run_record_command(args, std::cout, std::cerr);
    std::cout << std::flush;
    return status;
  }
  // Large blocks (the password hash's 16 MiB of scratch, a big exchange reply) come
  // from their own mappings and go back to the system when freed. glibc would
  // otherwise raise this threshold after the first such block and serve the next ones
  // from the heap, which keeps their pages for the life of the process.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  int status = 0;
  {
    // Its destruction stops the web server and joins its threads first.
    quolva::Daemon daemon(".");
    status = daemon.run(argc, argv);
  }
  std::fflush(nullptr);
  return status;
}
