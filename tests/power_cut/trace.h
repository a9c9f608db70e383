// The file operations recorded by libquolva_file_trace.so, and the crash states a
// power cut could leave at each point of them.
//
// A trace is a sequence of records, each a header line "KIND PID FIELDS... N" and N
// bytes of payload:
//
//   O pid dev ino created truncated mode N  path     a file made or emptied by an open
//   W pid dev ino offset N                  bytes    bytes written at offset
//   T pid dev ino length 0                           a truncation
//   S pid dev ino 0                                  fsync or fdatasync of a file or folder
//   A pid 0                                          sync or syncfs: everything
//   R pid flags N      old \0 new                    a rename
//   L pid N            old \0 new                    a hard link
//   Y pid N            target \0 path                a symbolic link
//   U pid N            path                          an unlink or rmdir
//   D pid dev ino mode N  path                       a new folder
//   C pid dev ino mode 0                             a mode change
//   N pid N            bytes                         an order request sent to the exchange
//   M pid N            label                         a mark written by the test driver
//
// The crash model: a write (or truncation) is durable once its file is synced after
// it; a name made, moved or removed is durable once its folder (both folders for a
// rename) is synced after it; sync() makes everything durable. At a crash point, the
// durable operations are kept and any choice of the others may be: the tool takes
// prefixes of them in trace order, the last write possibly torn (a prefix of its
// bytes), and the all-names-kept and all-names-undone extremes. Modes are kept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace power_cut {

enum class OpKind { kCreate, kTruncate, kWrite, kSync, kSyncAll, kRename, kLink, kSymlink, kUnlink, kMkdir, kMode, kOrder, kMark };

struct Op {
  OpKind kind = OpKind::kMark;
  int pid = 0;
  std::string path;    // relative to the root ("" is the root); rename, link: the source
  std::string path2;   // rename, link: the target; symbolic link: its target text
  int node = -1;       // the file or folder written, synced, made or changed
  int64_t offset = 0;  // write: where; truncate: the new length
  std::string data;    // write: the bytes; order: the request; mark: the label
  unsigned mode = 0;
  // Folders whose sync makes this operation's name change durable.
  std::vector<int> folders;
  // The first crash point at which this one is durable; SIZE_MAX when never.
  size_t durable_at = 0;
  bool state() const { return kind != OpKind::kSync && kind != OpKind::kSyncAll && kind != OpKind::kOrder && kind != OpKind::kMark; }
  bool data_op() const { return kind == OpKind::kWrite || kind == OpKind::kTruncate; }
  bool name_op() const {
    return kind == OpKind::kCreate || kind == OpKind::kRename || kind == OpKind::kLink || kind == OpKind::kSymlink ||
           kind == OpKind::kUnlink || kind == OpKind::kMkdir;
  }
};

enum class NodeType { kFile, kFolder, kSymlink };

struct Node {
  NodeType type = NodeType::kFile;
  std::string content;  // a file's bytes, a symbolic link's target
  unsigned mode = 0644;
};

// A tree of files: names (relative paths, "" the root) to nodes.
struct Tree {
  std::vector<Node> nodes;
  std::map<std::string, int> names;
};

// Reads the tree below `root` (the starting point of a trace); the map gets each
// node's device and inode number. Empty optional with `error` set on failure.
std::optional<Tree> read_tree(const std::string& root, std::map<std::pair<dev_t, ino_t>, int>& inodes,
                              std::string& error);

// Writes `tree` below `dir` (which must exist and be empty), hard links as hard links.
bool write_tree(const Tree& tree, const std::string& dir, std::string& error);

// Differences between two trees as lines ("PATH: what differs"), at most `limit`.
std::vector<std::string> compare_trees(const Tree& expected, const Tree& actual, size_t limit = 20);

// A digest of the tree's names, types, modes and contents, leaving out the paths
// that start with one of `ignored` (the logs, which no invariant reads).
uint64_t digest(const Tree& tree, const std::vector<std::string>& ignored);

// One choice of the operations that are not durable at a crash point.
struct CrashState {
  size_t point = 0;          // operations before this index happened
  std::string variant;       // how the rest was chosen, for the report
  std::vector<bool> kept;    // per operation before `point`: applied (durable ones always)
  size_t torn = SIZE_MAX;    // a write applied only in part
  size_t torn_bytes = 0;
};

class Trace {
 public:
  // Reads the trace at `path` from byte `from` on, against the tree below `root` as
  // it was at that point (`start`, with its inode map). False with `error` when a
  // record cannot be read or does not fit the tree (a file written that was never
  // seen made).
  bool load(const std::string& path, size_t from, const std::string& root, Tree start,
            std::map<std::pair<dev_t, ino_t>, int> inodes, std::string& error);

  const std::vector<Op>& ops() const { return ops_; }
  const Tree& start() const { return start_; }
  // The tree with every operation applied: what the folder holds at the end.
  const Tree& end() const { return end_; }

  // Operations before `point` that are not durable there, in trace order.
  std::vector<size_t> pending(size_t point) const;

  // The crash state's tree.
  Tree build(const CrashState& state) const;

  // The crash states worth trying at `point`, `random` choosing the prefixes and cuts.
  std::vector<CrashState> states_at(size_t point, std::mt19937_64& random) const;

 private:
  void apply(Tree& tree, const Op& op, size_t torn_bytes) const;

  std::vector<Op> ops_;
  Tree start_;
  Tree end_;
};

// The relative path's folder ("" for a name in the root).
std::string parent_of(const std::string& path);

}  // namespace power_cut
