// The download server of the update service, on the sandbox's REST port:
//   GET /downloads/checkversion.php   the version offer set by the control call below
//   GET /downloads/dl.php?F=<file>    a file set by the control call, else a 404 page
//   POST /sandbox/update              sets both: {"offer": <any JSON, served as is> or
//                                     "offer_text": "<raw reply>", "files":
//                                     {"<file>": "<path on disk>", ...}}
// The files are read from disk at each download, so a test can write them at any
// time; the body names paths, not bytes, as archives outgrow the request limit.
#pragma once

#include <map>
#include <string>

#include "base/mutex.h"
#include "rest_server.h"

namespace sandbox {

class UpdateServer {
 public:
  // True for the requests this server answers.
  static bool serves(const HttpRequest& request);
  // Answers one of them; thread-safe.
  HttpReply handle(const HttpRequest& request);

 private:
  HttpReply set_offer(const HttpRequest& request);

  quolva::Mutex mutex_;
  std::string offer_ GUARDED_BY(mutex_) = R"({"version":"","info":""})";
  std::map<std::string, std::string> files_ GUARDED_BY(mutex_);  // download name -> path
};

}  // namespace sandbox
