/*
 * Replays a recorded trace of file operations to produce the folder trees that a power cut could
 * leave on disk. A Tree maps relative names to node ids, so hard links share one node and a file's
 * content lives on apart from its names. read_tree captures the starting folder and fills the
 * inode map, and Trace::load uses both to turn records into operations and to work out when each
 * becomes durable. For a chosen crash point, states_at decides which pending operations survive,
 * and build replays them over the starting tree. write_tree puts a tree on disk, compare_trees
 * lists differences and digest condenses a tree to a number.
 */
#include "trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace power_cut {

namespace {

// The root's own name is the empty string, so its children get no leading slash: "" and "a" give
// "a", while "a" and "b" give "a/b".
std::string joined(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The names below `path` in `tree`, `path` itself included.
std::vector<std::string> subtree(const Tree& tree, const std::string& path) {
  // The names are copied out, which lets remove_subtree erase from the map while it goes through
  // the result.
  std::vector<std::string> names;
  for (auto it = tree.names.lower_bound(path); it != tree.names.end(); ++it) {
    const std::string& name = it->first;
    if (name == path || path.empty() || (name.size() > path.size() && name.compare(0, path.size(), path) == 0 &&
                                         name[path.size()] == '/')) {
      names.push_back(name);
    } else if (name.compare(0, path.size(), path) != 0) {
      // Names that merely share the prefix must be stepped over, not stopped at: "a-b" sorts
      // between "a" and "a/b" because '-' comes before '/'. Only a name without the prefix ends
      // the range.
      break;
    }
  }
  return names;
}

void remove_subtree(Tree& tree, const std::string& path) {
  for (const std::string& name : subtree(tree, path)) tree.names.erase(name);
}

}  // namespace

// "a/b/c" gives "a/b", and a top-level "a" gives "", which is the name of the root. The root is
// also its own parent here.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Fills `inodes` with the node id of each device and inode pair met, so that a trace can later
// name files by inode. An entry already present for a file is taken as an id in this tree, so the
// map must not carry ids from another one. On failure it returns nothing, and `inodes` may be
// partly filled.
std::optional<Tree> read_tree(const std::string& root, std::map<std::pair<dev_t, ino_t>, int>& inodes,
                              std::string& error) {
  Tree tree;
  // A std::function rather than a plain lambda, because the walk calls itself for each child.
  std::function<bool(const std::string&)> walk = [&](const std::string& relative) {
    const std::string full = relative.empty() ? root : root + "/" + relative;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is recorded as a link and never walked into.
    if (::lstat(full.c_str(), &st) != 0) {
      error = "stat " + full + ": " + std::strerror(errno);
      return false;
    }
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (auto known = inodes.find(key); known != inodes.end() && !S_ISDIR(st.st_mode)) {
      tree.names[relative] = known->second;  // a hard link
      return true;
    }
    Node node;
    // Keeps the permission, set-id and sticky bits and drops the file type, which is held in
    // node.type.
    node.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      node.type = NodeType::kFolder;
    } else if (S_ISLNK(st.st_mode)) {
      node.type = NodeType::kSymlink;
      char target[4096];
      const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      if (n < 0) return false;
      // readlink does not end its result with a zero byte, so the length has to come from n.
      node.content.assign(target, static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      if (!read_whole(full, node.content)) {
        error = "cannot read " + full;
        return false;
      }
    } else {
      error = full + " is neither a file, a folder nor a symbolic link";
      return false;
    }
    // An id is the node's index in tree.nodes, so it has to be taken before the push.
    const int id = static_cast<int>(tree.nodes.size());
    tree.nodes.push_back(std::move(node));
    tree.names[relative] = id;
    inodes[key] = id;
    if (!S_ISDIR(st.st_mode)) return true;
    DIR* dir = ::opendir(full.c_str());
    if (!dir) {
      error = "opendir " + full + ": " + std::strerror(errno);
      return false;
    }
    // All names are collected and the handle closed before going deeper, so only one folder is
    // open at a time whatever the depth.
    std::vector<std::string> children;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") children.push_back(name);
    }
    ::closedir(dir);
    // readdir gives names in no fixed order. Sorting makes the node ids the same for the same set
    // of names.
    std::sort(children.begin(), children.end());
    for (const std::string& child : children) {
      if (!walk(joined(relative, child))) return false;
    }
    return true;
  };
  if (!walk("")) return std::nullopt;
  return tree;
}

// `dir` must already exist, since the root's empty name is skipped here and only gets its mode at
// the end. The files below it must not exist yet: mkdir, link, symlink and O_EXCL all refuse a
// taken name. A failure leaves what was written so far in place.
bool write_tree(const Tree& tree, const std::string& dir, std::string& error) {
  std::map<int, std::string> written;  // node to the first path it was written at
  // Folders first (the map's order puts a folder before what it holds).
  for (const auto& [name, id] : tree.names) {
    if (name.empty()) continue;
    const Node& node = tree.nodes[static_cast<size_t>(id)];
    const std::string full = dir + "/" + name;
    if (node.type == NodeType::kFolder) {
      // The owner needs full access while the folder is being filled; its real mode may forbid
      // writing.
      if (::mkdir(full.c_str(), 0700) != 0) {
        error = "mkdir " + full + ": " + std::strerror(errno);
        return false;
      }
      continue;
    }
    // A second name for a node becomes a hard link to the first path. Only regular files are
    // entered in `written`, so a symbolic link with two names is created twice.
    if (auto first = written.find(id); first != written.end()) {
      if (::link(first->second.c_str(), full.c_str()) != 0) {
        error = "link " + full + ": " + std::strerror(errno);
        return false;
      }
      continue;
    }
    if (node.type == NodeType::kSymlink) {
      if (::symlink(node.content.c_str(), full.c_str()) != 0) {
        error = "symlink " + full + ": " + std::strerror(errno);
        return false;
      }
      continue;
    }
    // The file starts as 0600 and gets its exact mode from fchmod after the last write, which the
    // umask does not affect.
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "create " + full + ": " + std::strerror(errno);
      return false;
    }
    const char* data = node.content.data();
    size_t left = node.content.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, data, left);
      if (n <= 0) {
        ::close(fd);
        error = "write " + full;
        return false;
      }
      // write may take fewer bytes than asked, so the loop goes on from where it stopped.
      data += n;
      left -= static_cast<size_t>(n);
    }
    ::fchmod(fd, node.mode);
    ::close(fd);
    written[id] = full;
  }
  // Folder modes last, so that a read-only folder was still filled.
  for (const auto& [name, id] : tree.names) {
    const Node& node = tree.nodes[static_cast<size_t>(id)];
    if (node.type == NodeType::kFolder) ::chmod((name.empty() ? dir : dir + "/" + name).c_str(), node.mode);
  }
  return true;
}

// Reports at most `limit` lines and at most one difference per name: type first, then content,
// then mode. Node ids are not compared, as they are only meaningful within one tree.
std::vector<std::string> compare_trees(const Tree& expected, const Tree& actual, size_t limit) {
  std::vector<std::string> differences;
  auto add = [&](const std::string& line) {
    if (differences.size() < limit) differences.push_back(line);
  };
  for (const auto& [name, id] : expected.names) {
    const auto other = actual.names.find(name);
    if (other == actual.names.end()) {
      add((name.empty() ? "." : name) + ": in the trace, not on disk");
      continue;
    }
    const Node& a = expected.nodes[static_cast<size_t>(id)];
    const Node& b = actual.nodes[static_cast<size_t>(other->second)];
    if (a.type != b.type) {
      add(name + ": of another type on disk");
    } else if (a.type != NodeType::kFolder && a.content != b.content) {
      add(name + ": " + std::to_string(a.content.size()) + " bytes in the trace, " + std::to_string(b.content.size()) +
          " other bytes on disk");
    } else if (a.mode != b.mode) {
      add(name + ": mode differs");
    }
  }
  for (const auto& [name, id] : actual.names) {
    if (!expected.names.contains(name)) add(name + ": on disk, not in the trace");
  }
  return differences;
}

// Hashes byte by byte in the map's sorted name order, so equal names, types, modes and contents
// give equal results whatever the node ids. The integers go in as they lie in memory, so values
// are comparable only between builds with the same layout.
uint64_t digest(const Tree& tree, const std::vector<std::string>& ignored) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
      h ^= bytes[i];
      h *= 1099511628211ull;
    }
  };
  for (const auto& [name, id] : tree.names) {
    // Entries in `ignored` are plain string prefixes, not folders: "log" leaves out "log/x" and
    // also "logs".
    if (std::any_of(ignored.begin(), ignored.end(), [&](const std::string& p) { return name.starts_with(p); })) {
      continue;
    }
    const Node& node = tree.nodes[static_cast<size_t>(id)];
    // The extra byte is the string's closing zero, which separates the name from what follows. The
    // content's size goes in before its bytes for the same reason.
    mix(name.data(), name.size() + 1);
    const int type = static_cast<int>(node.type);
    mix(&type, sizeof type);
    mix(&node.mode, sizeof node.mode);
    const uint64_t size = node.content.size();
    mix(&size, sizeof size);
    mix(node.content.data(), node.content.size());
  }
  return h;
}

// Reads records from byte offset `from` to the end of the file. `start` and `inodes` must belong
// together, as the ids in the map are used as indexes into the nodes of `start`. Two trees are
// kept in step: `now` follows every operation to resolve names, while start_ keeps the original
// names and contents for build to replay from.
bool Trace::load(const std::string& path, size_t from, const std::string& root, Tree start,
                 std::map<std::pair<dev_t, ino_t>, int> inodes, std::string& error) {
  std::string text;
  if (!read_whole(path, text)) {
    error = "cannot read the trace " + path;
    return false;
  }
  start_ = std::move(start);
  Tree now = start_;  // the files as the traced programs saw them
  auto relative = [&](const std::string& abs, std::string& out) {
    if (abs == root) {
      out.clear();
      return true;
    }
    // The slash check keeps "/tmp/r2" from counting as inside "/tmp/r". It also means `root` must
    // be given without a slash at its end.
    if (abs.size() > root.size() && abs.compare(0, root.size(), root) == 0 && abs[root.size()] == '/') {
      out = abs.substr(root.size() + 1);
      return true;
    }
    return false;
  };
  auto folder_node = [&](const std::string& rel) {
    // Looked up in `now` before the operation is applied, so it finds the folder that had this
    // name at that moment, even if it is renamed later. The -1 for a missing folder is rejected
    // further down.
    const auto it = now.names.find(parent_of(rel));
    return it == now.names.end() ? -1 : it->second;
  };
  // A node the trace makes is empty at the start (and unnamed until its operation).
  auto new_node = [&](NodeType type, unsigned mode) {
    // Pushed to both trees so that one id is valid in either; build copies start_ and needs the
    // slot to exist before the operation that fills it.
    now.nodes.push_back(Node{type, "", mode});
    start_.nodes.push_back(Node{type, "", mode});
    return static_cast<int>(now.nodes.size() - 1);
  };

  // A name the trace gives a new file or folder.
  auto made = [&](Op& op, OpKind kind, NodeType type, const std::string& rel, const std::string& mode,
                  std::pair<dev_t, ino_t> key) {
    op.kind = kind;
    op.path = rel;
    op.mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
    op.node = new_node(type, op.mode);
    // Replaces any older entry, because the system may give a deleted file's inode number to a new
    // one. Later records then reach the new node.
    inodes[key] = op.node;
    op.folders = {folder_node(rel)};
  };

  size_t at = from;
  int record = 0;
  while (at < text.size()) {
    ++record;
    const size_t line_end = text.find('\n', at);
    if (line_end == std::string::npos) {
      error = "record " + std::to_string(record) + " is cut short";
      return false;
    }
    std::istringstream header(text.substr(at, line_end - at));
    std::vector<std::string> f;
    for (std::string w; header >> w;) f.push_back(w);
    if (f.size() < 3) {
      error = "record " + std::to_string(record) + " has no header";
      return false;
    }
    // The last header word is the payload's length in bytes. With "W 12 5 77 100 3", pid 12 writes
    // 3 bytes at offset 100 to inode 77 on device 5, and the next record starts right after those
    // 3 bytes. Counting instead of searching lets a payload hold newlines and zero bytes.
    const size_t payload_size = std::stoull(f.back());
    if (line_end + 1 + payload_size > text.size()) {
      error = "record " + std::to_string(record) + " is cut short";
      return false;
    }
    const std::string payload = text.substr(line_end + 1, payload_size);
    at = line_end + 1 + payload_size;
    const char kind = f[0][0];
    Op op;
    op.pid = std::stoi(f[1]);
    auto inode_of = [&](size_t i) {
      const auto key = std::make_pair(static_cast<dev_t>(std::stoull(f[i])), static_cast<ino_t>(std::stoull(f[i + 1])));
      const auto it = inodes.find(key);
      return std::make_pair(key, it == inodes.end() ? -1 : it->second);
    };
    // Records with two paths separate them with a zero byte. Without one, `first` is the whole
    // payload and `second` is empty.
    const size_t zero = payload.find('\0');
    const std::string first = payload.substr(0, zero);
    const std::string second = zero == std::string::npos ? "" : payload.substr(zero + 1);
    auto fail = [&](const std::string& why) {
      error = "record " + std::to_string(record) + " (" + f[0] + " " + payload.substr(0, 200) + "): " + why;
      return false;
    };
    switch (kind) {
      case 'O': {
        std::string rel;
        if (!relative(payload, rel)) return fail("outside the root");
        const auto [key, known] = inode_of(2);
        const bool created = f[4] == "1";
        if (created) {
          made(op, OpKind::kCreate, NodeType::kFile, rel, f[6], key);
        } else {
          if (known < 0) return fail("a file emptied that was never seen made");
          // Opening an existing file in this record empties it, so it becomes a truncation to
          // length 0.
          op.kind = OpKind::kTruncate;
          op.node = known;
          op.offset = 0;
        }
        break;
      }
      case 'W':
      case 'T': {
        const auto [key, known] = inode_of(2);
        if (known < 0) return fail("a file written that was never seen made");
        op.kind = kind == 'W' ? OpKind::kWrite : OpKind::kTruncate;
        op.node = known;
        // For 'T' this is the new length of the file, not a position; apply resizes the content to
        // it.
        op.offset = std::stoll(f[4]);
        op.data = payload;
        break;
      }
      case 'S': {
        const auto [key, known] = inode_of(2);
        if (known < 0) continue;  // a file made before the trace began and never traced: nothing to make durable
        op.kind = OpKind::kSync;
        op.node = known;
        break;
      }
      case 'A':
        op.kind = OpKind::kSyncAll;
        break;
      case 'R':
      case 'L':
      case 'Y': {
        std::string a, b;
        // The first part of a 'Y' record is the text stored in the link, which may point anywhere,
        // so it is not checked against the root.
        const bool a_in = kind == 'Y' || relative(first, a);
        const bool b_in = relative(second, b);
        if (!b_in && kind != 'R') return fail("outside the root");
        if (kind == 'R' && !a_in) return fail("a file moved in from outside the root");
        if (kind == 'R' && !b_in) {
          op.kind = OpKind::kUnlink;  // moved out of the root: gone from it
          op.path = a;
          op.folders = {folder_node(a)};
          break;
        }
        if (kind == 'R' && std::stoul(f[2]) != 0 && std::stoul(f[2]) != 1) return fail("an exchange of names");
        op.kind = kind == 'R' ? OpKind::kRename : (kind == 'L' ? OpKind::kLink : OpKind::kSymlink);
        // For a symbolic link, path is the new name and path2 the stored text; for a rename or
        // hard link they are the old and the new name. apply relies on this.
        op.path = kind == 'Y' ? b : a;
        op.path2 = kind == 'Y' ? first : b;
        if (kind == 'Y') {
          op.node = new_node(NodeType::kSymlink, 0777);
          now.nodes[static_cast<size_t>(op.node)].content = first;
          op.folders = {folder_node(b)};
        } else {
          op.folders = {folder_node(a), folder_node(b)};
          // These are the folders that must be synced for the change to last. A rename inside one
          // folder turns {3, 3} into {3}, and a hard link changes only the folder of its new name,
          // so the old name's folder is dropped.
          if (op.folders[0] == op.folders[1] || kind == 'L') op.folders.erase(op.folders.begin());
        }
        break;
      }
      case 'U': {
        std::string rel;
        if (!relative(payload, rel)) return fail("outside the root");
        op.kind = OpKind::kUnlink;
        op.path = rel;
        op.folders = {folder_node(rel)};
        break;
      }
      case 'D': {
        std::string rel;
        if (!relative(payload, rel)) return fail("outside the root");
        made(op, OpKind::kMkdir, NodeType::kFolder, rel, f[4], inode_of(2).first);
        break;
      }
      case 'C': {
        const auto [key, known] = inode_of(2);
        if (known < 0) continue;
        op.kind = OpKind::kMode;
        op.node = known;
        op.mode = static_cast<unsigned>(std::stoul(f[4], nullptr, 8));
        break;
      }
      case 'N':
        op.kind = OpKind::kOrder;
        op.data = payload;
        break;
      case 'M':
        op.kind = OpKind::kMark;
        op.data = payload;
        break;
      default:
        return fail("unknown kind");
    }
    if (op.name_op() && std::find(op.folders.begin(), op.folders.end(), -1) != op.folders.end()) {
      return fail("a name in a folder that is not there");
    }
    // Each operation is applied in full at once, since the next record's names are resolved
    // against the result.
    apply(now, op, SIZE_MAX);
    ops_.push_back(std::move(op));
  }
  end_ = now;

  // When each operation becomes durable: the first sync after it of its file, of
  // each folder it changed, or of everything.
  std::map<int, std::vector<size_t>> syncs;  // node to the indexes of its syncs
  std::vector<size_t> sync_alls;
  for (size_t i = 0; i < ops_.size(); ++i) {
    if (ops_[i].kind == OpKind::kSync) syncs[ops_[i].node].push_back(i);
    if (ops_[i].kind == OpKind::kSyncAll) sync_alls.push_back(i);
  }
  auto first_after = [](const std::vector<size_t>& v, size_t i) {
    // Finds the first index strictly greater than i. The lists are in ascending order because they
    // were filled in trace order.
    const auto it = std::upper_bound(v.begin(), v.end(), i);
    return it == v.end() ? SIZE_MAX : *it;
  };
  for (size_t i = 0; i < ops_.size(); ++i) {
    Op& op = ops_[i];
    size_t durable = SIZE_MAX;
    if (op.data_op()) {
      durable = first_after(syncs[op.node], i);
    } else if (op.name_op()) {
      durable = 0;
      // A name change lasts only when every folder involved has been synced, so the latest sync
      // counts, and one that never comes gives SIZE_MAX. If operation 4 renames between two
      // folders synced at 6 and 9, the result is 9; a sync of everything at 7 brings it down to 7.
      for (const int folder : op.folders) durable = std::max(durable, first_after(syncs[folder], i));
    } else {
      durable = i;  // modes, syncs and marks are not part of the choice
    }
    durable = std::min(durable, first_after(sync_alls, i));
    // Stored as a crash point, meaning the number of operations already issued. A write at index 2
    // synced at index 5 gets 6: it is still pending at points 3 to 5 and certain from 6 on.
    op.durable_at = durable == SIZE_MAX ? SIZE_MAX : durable + 1;
  }
  return true;
}

// Applies one operation to `tree`, whose nodes must include op.node. During build earlier
// operations may have been left out, so missing names and folders are normal here and the
// operation is then skipped. `torn_bytes` limits how much of a write arrives; SIZE_MAX means all
// of it.
void Trace::apply(Tree& tree, const Op& op, size_t torn_bytes) const {
  auto node_at = [&](const std::string& path) {
    const auto it = tree.names.find(path);
    return it == tree.names.end() ? -1 : it->second;
  };
  switch (op.kind) {
    case OpKind::kCreate:
    case OpKind::kMkdir:
    case OpKind::kSymlink: {
      // A name whose folder was not kept has nowhere to be.
      if (node_at(parent_of(op.path)) < 0) return;
      // An old folder can still be at this path if its removal was not kept. The new one has to
      // start empty, without the old names.
      if (op.kind == OpKind::kMkdir) remove_subtree(tree, op.path);
      tree.nodes[static_cast<size_t>(op.node)].content.clear();
      if (op.kind == OpKind::kSymlink) tree.nodes[static_cast<size_t>(op.node)].content = op.path2;
      tree.names[op.path] = op.node;
      break;
    }
    case OpKind::kWrite: {
      std::string& content = tree.nodes[static_cast<size_t>(op.node)].content;
      // Content goes to the node even if no name leads to it, as when the write survived but the
      // creation did not. A write of 3 bytes at offset 6 into a 4-byte file gives 9 bytes, with
      // zeros at 4 and 5; torn after 1 byte it gives 7.
      const size_t size = std::min(torn_bytes, op.data.size());
      const size_t offset = static_cast<size_t>(op.offset);
      if (content.size() < offset + size) content.resize(offset + size, '\0');
      content.replace(offset, size, op.data, 0, size);
      break;
    }
    case OpKind::kTruncate:
      tree.nodes[static_cast<size_t>(op.node)].content.resize(static_cast<size_t>(op.offset), '\0');
      break;
    case OpKind::kMode:
      tree.nodes[static_cast<size_t>(op.node)].mode = op.mode;
      break;
    case OpKind::kRename: {
      if (node_at(op.path) < 0 || node_at(parent_of(op.path2)) < 0 || op.path == op.path2) return;
      // The source and everything below it move; whatever the target named goes.
      const std::vector<std::string> moving = subtree(tree, op.path);
      std::vector<std::pair<std::string, int>> moved;
      // Swaps the front of each name: moving "a" to "b/c" turns "a/x" into "b/c/x". The ids are
      // gathered before anything is erased, because the removals below would lose them.
      for (const std::string& name : moving) moved.emplace_back(op.path2 + name.substr(op.path.size()), tree.names[name]);
      remove_subtree(tree, op.path);
      remove_subtree(tree, op.path2);
      for (const auto& [name, id] : moved) tree.names[name] = id;
      break;
    }
    case OpKind::kLink: {
      const int source = node_at(op.path);
      if (source < 0 || node_at(parent_of(op.path2)) < 0) return;
      tree.names[op.path2] = source;
      break;
    }
    case OpKind::kUnlink:
      // A folder removed with names still in it (their removal was not kept) takes them along.
      remove_subtree(tree, op.path);
      break;
    case OpKind::kSync:
    case OpKind::kSyncAll:
    case OpKind::kOrder:
    case OpKind::kMark:
      break;
  }
}

// Gives the indexes, in trace order, of the operations issued before `point` whose survival is
// still open.
std::vector<size_t> Trace::pending(size_t point) const {
  std::vector<size_t> result;
  for (size_t i = 0; i < point && i < ops_.size(); ++i) {
    if (ops_[i].state() && ops_[i].durable_at > point) result.push_back(i);
  }
  return result;
}

// Replays in trace order, applying what is durable at the crash point and what the state chose to
// keep. Operations that are neither are skipped, so later ones may find their folder or source
// missing.
Tree Trace::build(const CrashState& state) const {
  Tree tree = start_;
  for (size_t i = 0; i < state.point && i < ops_.size(); ++i) {
    const Op& op = ops_[i];
    const bool durable = op.durable_at <= state.point;
    if (i == state.torn) {
      apply(tree, op, state.torn_bytes);
    } else if (durable || (i < state.kept.size() && state.kept[i])) {
      apply(tree, op, SIZE_MAX);
    }
  }
  return tree;
}

// Gives a handful of states for one crash point, not all combinations. The random generator is
// used for the cuts and the prefix, so the same seed and the same sequence of calls give the same
// states.
std::vector<CrashState> Trace::states_at(size_t point, std::mt19937_64& random) const {
  const std::vector<size_t> pending_ops = pending(point);
  std::vector<CrashState> states;
  auto make = [&](std::string variant, const std::function<bool(size_t)>& keep) {
    CrashState s;
    s.point = point;
    s.variant = std::move(variant);
    // The flags matter only for pending operations; durable ones are applied by build whatever
    // `kept` says.
    s.kept.assign(point, false);
    for (const size_t i : pending_ops) s.kept[i] = keep(i);
    return s;
  };
  auto tear = [&](CrashState& s, size_t i) {
    // Only a write can be torn, and it needs at least 2 bytes for a cut that leaves some but not
    // all of it.
    if (ops_[i].kind != OpKind::kWrite || ops_[i].data.size() < 2) return false;
    s.kept[i] = false;
    s.torn = i;
    // Any cut, the one just before the last byte (a line without its end) as often as not.
    const size_t size = ops_[i].data.size();
    // The result lies between 1 and size - 1. For 10 bytes, half the draws give 9 outright and the
    // rest pick from 1 to 9.
    s.torn_bytes = random() % 2 == 0 ? size - 1 : 1 + random() % (size - 1);
    return true;
  };
  states.push_back(make("nothing unsynced kept", [](size_t) { return false; }));
  // With nothing pending, every variant would build the same tree.
  if (pending_ops.empty()) return states;
  states.push_back(make("every unsynced write and name kept", [](size_t) { return true; }));
  states.push_back(make("names kept, unsynced writes lost", [&](size_t i) { return ops_[i].name_op(); }));
  states.push_back(make("unsynced writes kept, names undone", [&](size_t i) { return !ops_[i].name_op(); }));
  // Goes backwards to find the latest pending write that can be torn. If there is none, this
  // variant is left out.
  for (auto it = pending_ops.rbegin(); it != pending_ops.rend(); ++it) {
    CrashState s = make("every unsynced write and name kept, the last write torn", [](size_t) { return true; });
    if (tear(s, *it)) {
      // Nothing after the torn write is kept.
      for (const size_t j : pending_ops) {
        if (j > *it) s.kept[j] = false;
      }
      states.push_back(std::move(s));
      break;
    }
  }
  // With pending operations {2, 5, 7} and cut 1, operation 2 is kept, 7 is lost, and 5 is torn if
  // it is a write of at least 2 bytes, otherwise lost. The operation at the cut is never kept
  // whole.
  const size_t cut = random() % pending_ops.size();
  CrashState prefix = make("a prefix of the unsynced operations kept", [&](size_t i) { return i < pending_ops[cut]; });
  if (tear(prefix, pending_ops[cut])) prefix.variant += ", the next write torn";
  states.push_back(std::move(prefix));
  return states;
}

}  // namespace power_cut
