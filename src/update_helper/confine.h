// What the update helper gives up before it touches untrusted data.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace quolva::update_helper {

// No new privileges for this process and whatever it could start: a set-user-id
// program run from here gains nothing. Called first thing.
void drop_new_privileges();

// What a confined helper may still reach of the file system. A path that does not
// exist is left out (a box without /lib64, no CA file set).
struct Allowance {
  std::vector<std::string> read_trees;   // read, with everything below (libraries, CA roots)
  std::vector<std::string> read_files;   // read only (.progname, tls_ca_file)
  std::vector<std::string> write_files;  // read, written and truncated, never made or removed (dl.tar.bz2)
  std::string staging_dir;               // files and directories made, written and removed below it; empty: none
};

// The system's files every helper run reads: the libraries it loads late (name
// service modules), the resolver's and OpenSSL's settings, the trusted roots, and
// this process's own /proc entry. Nothing of the daemon's working directory, and no
// private keys (/etc/ssl/private stays closed).
std::vector<std::string> system_read_paths();

// How the helper runs once confine() is done.
struct Confinement {
  bool confined = false;
  int abi = 0;              // the kernel's Landlock ABI; 0: none
  std::string why_not;      // when not confined: why, in words for the update page
};

// From now on this process (and anything it starts) can read only what `allowance`
// names, change only its write files and what lies below its staging directory, run
// no program, bind no socket, connect to no UNIX socket by path, and send no signal
// and reach no abstract socket outside its own confinement (Linux Landlock, every
// right the kernel's ABI knows). A kernel without Landlock leaves the process as it
// was and says why; the unpacker's own path checks stand either way. Fails only
// when the rules cannot be applied on a kernel that has Landlock, or the staging
// directory cannot be opened as a directory (never through a link).
Result<Confinement> confine(const Allowance& allowance);

}  // namespace quolva::update_helper
