// replace_test.cpp - replacing files without harm: a replaced file keeps its
// owner, group, mode, access control list and extended attributes, or is
// written in place; a new file gets what the kernel gives one; the in-place
// way changes nothing on a failure and never mixes two runs; append-only
// folders and unusable temporary folders; a destination that appears after
// the question; names that would drive the terminal. Most of it needs root
// (other users, mounts, chattr) and the acl and attr tools, and is skipped
// with the reason otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "driver/run.h"
#include "platform/platform.h"
#include "support.h"

using namespace testing_support;

namespace {

#ifndef _WIN32

using Names = std::vector<std::string>;

struct Facts {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  ino_t inode = 0;
  off_t size = 0;
};

Facts factsof(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), st.st_ino, st.st_size};
}

// The access control list and the extended attributes of a file, as the
// acl and attr tools print them (the file's name left out).
std::string aclof(const std::string& path) { return shell("getfacl -c -p '" + path + "' 2>/dev/null").out; }
std::string attrsof(const std::string& path) {
  return shell("getfattr -d -m '^user\\.' --absolute-names '" + path + "' 2>/dev/null | sed 1d").out;
}

bool havetools() { return havecommand("setfacl") && havecommand("getfacl") && havecommand("setfattr") && havecommand("getfattr"); }

#define NEEDS_ROOT_AND_TOOLS()                                                               \
  do {                                                                                        \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make users, groups and file systems"; \
    if (!havetools()) GTEST_SKIP() << "needs the acl and attr tools (setfacl, setfattr)";    \
  } while (0)

// A user who may run a copy of the program, member of the group `group`.
struct Member {
  int uid = -1, gid = -1, group = -1;
  Launch how;
  bool ok = false;
  Member(const char* user, const char* groupname, const Scratch& bin) {
    if (!groupmember(user, groupname, uid, gid) || !testgroup(groupname, group)) return;
    chmod(bin.dir.c_str(), 0755);
    how.uid = uid;
    how.gid = gid;
    how.groups = {group};
    how.exe = publiccopy(bin.dir);
    ok = true;
  }
};

const std::string kInterrupted = "\nInterrupted, destination not written.\n";

// ---------------------------------------------------------------- replacing

// A shared folder of the group proj: alice's file there, replaced by bob,
// stays alice's, with its group, mode, access control list and attributes:
// it is written in place. Bob's own file there is replaced by a new one
// (another inode) that keeps all the same, and so is alice's file when root
// replaces it: root gives the new file her owner and her group.
TEST(Replacing, AFileKeepsWhatItWasWhoeverReplacesIt) {
  NEEDS_ROOT_AND_TOOLS();
  Scratch bin;
  Member alice("depthos-alice", "depthos-proj", bin), bob("depthos-bob", "depthos-proj", bin);
  ASSERT_TRUE(alice.ok && bob.ok);
  Scratch dir;
  chmod(dir.dir.c_str(), 0711);
  const std::string shared = dir.path("shared");
  mkdir(shared.c_str(), 0770);
  ASSERT_EQ(chown(shared.c_str(), 0, static_cast<gid_t>(bob.group)), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0770), 0);
  const Bytes source = flat(100, 20, 7);
  writefile(shared + "/d.pcx", source);
  chmod((shared + "/d.pcx").c_str(), 0644);
  const Bytes expected = reference(source);

  const Launch root;
  struct Case {
    const char* name;
    int owner;
    mode_t mode;
    const Launch& by;
    bool rename;  // replaced by a new file, rather than written in place
  };
  const Case cases[] = {
      {"alice's file", alice.uid, 0660, bob.how, false},
      {"bob's own file", bob.uid, 0640, bob.how, true},
      {"alice's file, replaced by root", alice.uid, 0640, root, true},
  };
  for (const Case& c : cases) {
    const std::string file = shared + "/o.pcx";
    writefile(file, {1, 2, 3});
    ASSERT_EQ(chown(file.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(bob.group)), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(shell("setfacl -m u:nobody:r '" + file + "' && setfattr -n user.note -v kept '" + file + "'").status, 0);
    const Facts before = factsof(file);
    const std::string acl = aclof(file), attrs = attrsof(file);
    ASSERT_NE(acl.find("user:nobody:r--"), std::string::npos);
    const Outcome r = rundepthos({"d.pcx", "o.pcx"}, shared, "y", c.by);
    EXPECT_EQ(r.status, 0) << c.name << r.out;
    EXPECT_EQ(readfile(file), expected) << c.name;
    const Facts after = factsof(file);
    EXPECT_EQ(after.uid, before.uid) << c.name;
    EXPECT_EQ(after.gid, before.gid) << c.name;
    EXPECT_EQ(after.mode, before.mode) << c.name;
    EXPECT_EQ(after.inode != before.inode, c.rename) << c.name << ": " << (c.rename ? "not replaced by a new file" : "not written in place");
    EXPECT_EQ(aclof(file), acl) << c.name;
    EXPECT_EQ(attrsof(file), attrs) << c.name;
    std::remove(file.c_str());
  }
  EXPECT_EQ(tree(shared), (Names{"d.pcx"}));
}

// A file with its own access control list keeps it exactly, mask and all: a
// member of its group that could not read it before cannot after.
TEST(Replacing, AFilesOwnAccessListStaysAsItWas) {
  NEEDS_ROOT_AND_TOOLS();
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(50, 5, 3));
  const std::string file = dir.path("o.pcx");
  writefile(file, {9});
  ASSERT_EQ(shell("setfacl -m u:nobody:r,g::-,m::r '" + file + "'").status, 0);
  chmod(file.c_str(), 0640);  // the group bits are the mask: r--
  ASSERT_EQ(shell("setfacl -m g::-,m::r '" + file + "'").status, 0);
  const std::string acl = aclof(file);
  const Facts before = factsof(file);
  ASSERT_EQ(rundepthos({"d.pcx", "o.pcx"}, dir.dir, "y").status, 0);
  EXPECT_EQ(aclof(file), acl);
  EXPECT_EQ(factsof(file).mode, before.mode);
  EXPECT_NE(factsof(file).inode, before.inode) << "replaced by a new file";
}

// While its replacement is written, it carries the old file's access
// control list with no access for anyone but its owner.
TEST(Replacing, TheReplacementIsPrivateUntilComplete) {
  NEEDS_ROOT_AND_TOOLS();
  Scratch dir;
  mkdir(dir.path("out").c_str(), 0777);
  const std::string file = dir.path("out/o.pcx");
  writefile(file, {9});
  ASSERT_EQ(shell("setfacl -m u:nobody:rw,g::r,o::r '" + file + "'").status, 0);
  const std::string acl = aclof(file);
  Stalled run(dir, flat(100, 50, 3), "out/o.pcx");
  ASSERT_TRUE(run.caught);
  const std::string held = heldfilein(run.child.pid, dir.path("out"));
  ASSERT_FALSE(held.empty());
  const std::string during = shell("getfacl -c -p '" + held + "' 2>/dev/null").out;
  for (const char* entry : {"user:nobody:---", "group::---", "mask::---", "other::---"}) {
    EXPECT_NE(during.find(entry), std::string::npos) << entry << " in\n" << during;
  }
  EXPECT_EQ(run.complete().status, 0);
  EXPECT_EQ(aclof(file), acl);
}

// ---------------------------------------------------------------- new files

// A new file gets what `touch` gets in the same folder: the umask, or the
// folder's default access control list (where the kernel applies no umask),
// and the group of a set-group folder.
TEST(NewFiles, GetWhatTheKernelGivesANewFileThere) {
  NEEDS_ROOT_AND_TOOLS();
  int group = -1;
  ASSERT_TRUE(testgroup("depthos-proj", group));
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(40, 3, 1));
  const struct {
    const char* name;
    const char* setup;  // run in the folder
  } cases[] = {
      {"a plain folder", "true"},
      {"a default ACL", "setfacl -d -m u:nobody:rw,g::r,o::-,m::rw ."},
      {"a narrow default ACL", "setfacl -d -m u::rw,g::-,o::-,u:nobody:r,m::r ."},
      {"a set-group folder", "chgrp depthos-proj . && chmod g+s ."},
  };
  for (const auto& c : cases) {
    const std::string folder = dir.path(std::string("f") + std::to_string(&c - cases));
    mkdir(folder.c_str(), 0755);
    ASSERT_EQ(shell("cd '" + folder + "' && " + c.setup).status, 0) << c.name;
    ASSERT_EQ(shell("cd '" + folder + "' && touch touched").status, 0);
    EXPECT_EQ(rundepthos({dir.path("d.pcx"), folder + "/o.pcx"}, dir.dir).status, 0) << c.name;
    const Facts ours = factsof(folder + "/o.pcx"), touched = factsof(folder + "/touched");
    EXPECT_EQ(ours.mode, touched.mode) << c.name;
    EXPECT_EQ(ours.gid, touched.gid) << c.name;
    EXPECT_EQ(aclof(folder + "/o.pcx"), aclof(folder + "/touched")) << c.name;
  }
}

// While it is written, the file has no access for anyone else, even where
// the folder's default access control list would give it.
TEST(NewFiles, ArePrivateUntilComplete) {
  NEEDS_ROOT_AND_TOOLS();
  Scratch dir;
  mkdir(dir.path("out").c_str(), 0777);
  ASSERT_EQ(shell("setfacl -d -m u:nobody:rw,o::rw,m::rw '" + dir.path("out") + "'").status, 0);
  Stalled run(dir, flat(100, 50, 3), "out/o.pcx", {}, "");
  ASSERT_TRUE(run.caught);
  const std::string held = heldfilein(run.child.pid, dir.path("out"));
  ASSERT_FALSE(held.empty());
  const std::string acl = shell("getfacl -c -p '" + held + "' 2>/dev/null").out;
  EXPECT_NE(acl.find("mask::---"), std::string::npos) << acl;
  EXPECT_NE(acl.find("other::---"), std::string::npos) << acl;
  EXPECT_EQ(run.complete().status, 0);
  EXPECT_EQ(aclof(dir.path("out/o.pcx")).find("mask::---"), std::string::npos) << "given whole at the end";
}

// ---------------------------------------------------------------- in place

// A second user's file in a folder the user may not write: written in place.
struct InPlace {
  Scratch bin, dir;
  int uid = -1, gid = -1;
  Launch how;
  std::string folder;
  bool ok = false;
  explicit InPlace(const std::string& where = "") {
    if (!seconduser(uid, gid)) return;
    chmod(bin.dir.c_str(), 0755);
    chmod(dir.dir.c_str(), 0755);
    how.uid = uid;
    how.gid = gid;
    how.exe = publiccopy(bin.dir);
    folder = where.empty() ? dir.path("ro") : where + "/ro";
    mkdir(folder.c_str(), 0755);  // root's: the user may not make files in it
    ok = true;
  }
  std::string file(const Bytes& contents) const {
    const std::string path = folder + "/o.pcx";
    writefile(path, contents);
    chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    chmod(path.c_str(), 0644);
    return path;
  }
  std::string source(const Bytes& contents) const {
    const std::string path = dir.path("d.pcx");
    writefile(path, contents);
    chmod(path.c_str(), 0644);
    return path;
  }
};

// With too little room for the new image, the old file keeps its bytes and
// length, and the disk its free space; on a file system that cannot reserve
// room (ext3), an image larger than the old file is refused with the reason,
// and one that fits its blocks goes in.
TEST(InPlace, ARefusalLeavesTheFileAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user and file systems";
  Scratch disks;
  chmod(disks.dir.c_str(), 0755);
  const Bytes big = depthmap(window(2000, 2000), noisemap(2000, 2000, 5, 255));  // some 4 MB of stereogram
  const Bytes old(3000, 0x42);
  for (const char* type : {"ext4", "ext3"}) {
    SmallDisk disk(type, disks, 24);
    if (!disk.mounted) GTEST_SKIP() << "needs a loop device for " << type;
    InPlace at(disk.where);
    ASSERT_TRUE(at.ok);
    const std::string file = at.file(old);
    at.source(big);
    ASSERT_TRUE(disk.leave(1 << 20)) << type;
    const long long free = disk.freebytes();
    const Outcome r = rundepthos({at.dir.path("d.pcx"), file}, at.dir.dir, "y", at.how);
    EXPECT_EQ(r.status, 1) << type;
    const std::string reason = std::string(type) == "ext4" ? "(No space left on device)" : "(its file system cannot set room aside for the new image)";
    EXPECT_TRUE(endswith(r.out, "\nCan't write destination file : " + file + " " + reason + "\n")) << type << ": " << r.out;
    EXPECT_EQ(readfile(file), old) << type;
    EXPECT_EQ(disk.freebytes(), free) << type << ": the space a failed reservation took is given back";
  }
  // A smaller image into the blocks the old file already has, on ext3.
  SmallDisk disk("ext3", disks, 24);
  InPlace at(disk.where);
  ASSERT_TRUE(at.ok);
  const std::string file = at.file(Bytes(6 << 20, 0x42));
  const Bytes source = depthmap(window(640, 480), spheremap(640, 480));
  at.source(source);
  ASSERT_TRUE(disk.leave(1 << 20));
  EXPECT_EQ(rundepthos({at.dir.path("d.pcx"), file}, at.dir.dir, "y", at.how).status, 0);
  EXPECT_EQ(readfile(file), reference(source));
}

// Two runs into one file written in place: the one that comes second is
// refused while the first writes, and the file is the first's whole image.
TEST(InPlace, TwoRunsAtOnceNeverMix) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
  InPlace at;
  ASSERT_TRUE(at.ok);
  const std::string file = at.file({1, 2, 3});
  const Bytes first = flat(100, 50, 3), second = flat(100, 50, 200);
  chmod(at.dir.dir.c_str(), 0777);
  Stalled run(at.dir, first, file, at.how, "y", at.folder);
  ASSERT_TRUE(run.caught);
  writefile(at.dir.path("second.pcx"), second);
  chmod(at.dir.path("second.pcx").c_str(), 0644);
  const Outcome other = rundepthos({"second.pcx", file}, at.dir.dir, "y", at.how);
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(endswith(other.out, "\nCan't create destination file : " + file + " (another run is writing it)\n")) << other.out;
  EXPECT_EQ(run.complete().status, 0);
  EXPECT_EQ(readfile(file), reference(first));
}

// A temporary folder that cannot be used is named as such, with the reason.
TEST(InPlace, AnUnusableTemporaryFolderIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user and a file system";
  InPlace at;
  ASSERT_TRUE(at.ok);
  const std::string file = at.file({1, 2, 3});
  at.source(depthmap(window(2000, 600), noisemap(2000, 600, 1, 255)));
  const std::string closed = at.dir.path("closed");
  mkdir(closed.c_str(), 0755);  // root's
  Scratch disks;
  chmod(disks.dir.c_str(), 0755);
  SmallDisk small("tmpfs", disks, 1);
  chmod(small.where.c_str(), 0777);
  struct Case {
    std::string tmpdir, reason;
  };
  std::vector<Case> cases = {{at.dir.path("missing"), "(No such file or directory)"}, {closed, "(Permission denied)"}};
  if (small.mounted) cases.push_back({small.where, "(No space left on device)"});
  for (const Case& c : cases) {
    Launch how = at.how;
    how.env = {{"TMPDIR", c.tmpdir}};
    const Outcome r = rundepthos({"d.pcx", file}, at.dir.dir, "y", how);
    EXPECT_EQ(r.status, 1) << c.tmpdir;
    EXPECT_TRUE(endswith(r.out, "\nCan't use the temporary folder : " + c.tmpdir + " " + c.reason + "\n")) << r.out;
    EXPECT_EQ(readfile(file), (Bytes{1, 2, 3}));
  }
}

// ---------------------------------------------------------------- append-only folders

// An append-only folder (chattr +a) takes new names but renames none over
// others and removes none: a file there is replaced in place, a new one is
// given its name without a temporary one, and where only a named temporary
// file could be made the run is refused before any work. Nothing is left.
TEST(AppendOnly, FoldersGetNoStrayFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder append-only";
  Scratch dir;
  const std::string folder = dir.path("log");
  mkdir(folder.c_str(), 0755);
  const Bytes source = flat(60, 10, 5);
  writefile(dir.path("d.pcx"), source);
  writefile(folder + "/old.pcx", {1, 2, 3});
  if (shell("chattr +a '" + folder + "' 2>/dev/null").status != 0) GTEST_SKIP() << "the file system has no append-only folders";
  const Outcome replaced = rundepthos({"d.pcx", "log/old.pcx"}, dir.dir, "y");
  const Outcome created = rundepthos({"d.pcx", "log/new.pcx"}, dir.dir);
  depthos::Settings named;
  named.namedtemponly = true;
  const int refused = runinprocess(dir.path("d.pcx"), folder + "/named.pcx", named);
  const Names left = tree(folder);
  shell("chattr -a '" + folder + "'");
  EXPECT_EQ(replaced.status, 0) << replaced.out;
  EXPECT_EQ(created.status, 0) << created.out;
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(left, (Names{"new.pcx", "old.pcx"}));
  EXPECT_EQ(readfile(folder + "/old.pcx"), reference(source));
  EXPECT_EQ(readfile(folder + "/new.pcx"), reference(source));
}

// The new image is on the disk before it takes the old one's place, so
// that not even a crash of the system can leave neither: it is synced, and
// only then renamed over the old file's name (as strace shows the calls).
TEST(Replacing, TheNewImageIsSyncedBeforeItTakesTheName) {
  if (!havecommand("strace")) GTEST_SKIP() << "needs strace";
  if (emulated()) GTEST_SKIP() << "strace would follow the emulator's calls";
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(100, 20, 7));
  writefile(dir.path("o.pcx"), {1, 2, 3});
  // (The address sanitizer's leak check cannot work under a tracer.)
  const Outcome r = shell("cd '" + dir.dir + "' && echo y | ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " +
                          "strace -f -qq -o trace " +
                          "-e trace=fsync,fdatasync,rename,renameat,renameat2 " + shellcommand() +
                          " d.pcx o.pcx >/dev/null");
  if (r.status != 0 && r.out.find("ptrace") != std::string::npos) GTEST_SKIP() << "this process may not trace: " << r.out;
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes trace = readfile(dir.path("trace"));
  const std::string calls(trace.begin(), trace.end());
  const size_t renamed = calls.find("\"o.pcx\"");
  ASSERT_NE(renamed, std::string::npos) << calls;
  const size_t synced = std::min(calls.find("fsync("), calls.find("fdatasync("));
  EXPECT_LT(synced, renamed) << calls;
}

// ---------------------------------------------------------------- files a new one cannot replace

// The whole program inside the test process, the question answered with
// `answer` from a file put in place of standard input.
int answeredinprocess(const std::string& source, const std::string& dest, const depthos::Settings& settings,
                      const std::string& answer) {
  Scratch keys;
  writefile(keys.path("answer"), Bytes(answer.begin(), answer.end()));
  const int saved = dup(0), file = open(keys.path("answer").c_str(), O_RDONLY);
  dup2(file, 0);
  close(file);
  const int status = runinprocess(source, dest, settings);
  dup2(saved, 0);
  close(saved);
  return status;
}

// A file mounted over the destination's name (as `docker run -v file:file`
// does) and a file with other names are written in place: the mounted file
// and every name get the new image, and the names keep one file. Where the
// mount is not seen beforehand, the rename that fails (Device or resource
// busy) copies the finished image in.
TEST(InPlace, MountedAndHardLinkedFilesGetTheImageInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  Scratch dir;
  const Bytes source = flat(90, 12, 40);
  writefile(dir.path("d.pcx"), source);
  const Bytes image = reference(source);
  for (const bool probe : {true, false}) {
    writefile(dir.path("other.pcx"), {4, 4});
    writefile(dir.path("o.pcx"), {1});
    ASSERT_EQ(mount(dir.path("other.pcx").c_str(), dir.path("o.pcx").c_str(), nullptr, MS_BIND, nullptr), 0);
    depthos::Settings settings;
    settings.mountprobe = probe;
    const int status = answeredinprocess(dir.path("d.pcx"), dir.path("o.pcx"), settings, "y");
    EXPECT_EQ(readfile(dir.path("o.pcx")), image) << "probe " << probe;
    umount2(dir.path("o.pcx").c_str(), MNT_DETACH);
    EXPECT_EQ(status, 0) << "probe " << probe;
    EXPECT_EQ(readfile(dir.path("other.pcx")), image) << "the mounted file, probe " << probe;
    EXPECT_EQ(readfile(dir.path("o.pcx")), Bytes{1}) << "the file under the mount, probe " << probe;
    EXPECT_EQ(tree(dir.dir), (Names{"d.pcx", "o.pcx", "other.pcx"})) << "probe " << probe;
  }
  std::remove(dir.path("other.pcx").c_str());
  writefile(dir.path("o.pcx"), {1, 2});
  ASSERT_EQ(link(dir.path("o.pcx").c_str(), dir.path("twin.pcx").c_str()), 0);
  const Facts before = factsof(dir.path("o.pcx"));
  const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir, "y");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readfile(dir.path("o.pcx")), image);
  EXPECT_EQ(readfile(dir.path("twin.pcx")), image);
  EXPECT_EQ(factsof(dir.path("o.pcx")).inode, before.inode);
  EXPECT_EQ(factsof(dir.path("twin.pcx")).inode, before.inode);
}

// Where no temporary file can be made beside the caller's own file (a file
// system with no inode left; a folder whose path, through its links, is too
// long for the kernel), the run is refused with the reason and the file
// stays as it was: it is not written in place, where a kill could leave it
// part old, part new.
TEST(Replacing, NoRoomForATemporaryFileRefusesTheRun) {
  Scratch dir;
  const Bytes source = flat(90, 12, 40);
  writefile(dir.path("d.pcx"), source);
  struct Case {
    std::string what, dest, reason;
  };
  std::vector<Case> cases;
  // Links whose targets, joined, are longer than a path may be: each is
  // short enough for the kernel, which follows them one at a time.
  std::string deep1, deep2;
  for (int i = 0; i < 14; ++i) deep1 += (i ? "/" : "") + std::string(200, static_cast<char>('a' + i));
  for (int i = 0; i < 14; ++i) deep2 += (i ? "/" : "") + std::string(200, static_cast<char>('A' + i));
  if (shell("cd '" + dir.dir + "' && mkdir -p " + deep1 + " " + deep2).status == 0) {
    std::string up;
    for (int i = 0; i < 14; ++i) up += "../";
    writefile(dir.dir + "/" + deep2 + "/o.pcx", {1, 2, 3});
    symlink((up + deep2 + "/o.pcx").c_str(), (dir.dir + "/" + deep1 + "/hop").c_str());
    symlink((deep1 + "/hop").c_str(), dir.path("long.pcx").c_str());
    cases.push_back({"a path too long", "long.pcx", "(File name too long)"});
  }
  Scratch disks;
  const std::string image = disks.path("few.img"), where = disks.path("few");
  mkdir(where.c_str(), 0755);
  bool mounted = false;
  if (geteuid() == 0) {
    mounted = shell("truncate -s 8m " + image + " && mkfs.ext4 -q -F -N 16 " + image + " >/dev/null 2>&1 && mount -o loop " +
                    image + " " + where + " >/dev/null 2>&1").status == 0;
  }
  if (mounted) {
    writefile(where + "/o.pcx", {1, 2, 3});
    for (int i = 0; i < 100000 && shell("touch " + where + "/f" + std::to_string(i) + " 2>/dev/null").status == 0; ++i) {
    }
    cases.push_back({"no inode left", where + "/o.pcx", "(No space left on device)"});
  }
  if (cases.empty()) GTEST_SKIP() << "neither a deep folder nor a file system could be made";
  for (const Case& c : cases) {
    const Outcome r = rundepthos({"d.pcx", c.dest}, dir.dir, "y");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(endswith(r.out, "\nCan't create destination file : " + c.dest + " " + c.reason + "\n")) << c.what << r.out;
    EXPECT_EQ(readfile(c.what == "no inode left" ? c.dest : dir.dir + "/" + deep2 + "/o.pcx"), (Bytes{1, 2, 3})) << c.what;
  }
  if (mounted) umount2(where.c_str(), MNT_DETACH);
}

// A file's capabilities, which the kernel clears at every write, are
// kept: by the new file that replaces it, and by the file written in place.
TEST(Replacing, CapabilitiesAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set capabilities";
  if (!havecommand("setcap") || !havecommand("getcap")) GTEST_SKIP() << "needs setcap and getcap (libcap2-bin)";
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(90, 12, 40));
  for (const bool linked : {false, true}) {  // replaced by a new file; written in place
    writefile(dir.path("o.pcx"), {1, 2});
    if (linked) {
      ASSERT_EQ(link(dir.path("o.pcx").c_str(), dir.path("twin.pcx").c_str()), 0);
    }
    if (shell("setcap cap_net_raw+ep '" + dir.path("o.pcx") + "' 2>/dev/null").status != 0) {
      GTEST_SKIP() << "the file system takes no capabilities";
    }
    const std::string before = shell("getcap '" + dir.path("o.pcx") + "'").out;
    ASSERT_NE(before.find("cap_net_raw"), std::string::npos) << before;
    const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir, "y");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(shell("getcap '" + dir.path("o.pcx") + "'").out, before) << (linked ? "in place" : "replaced");
    std::remove(dir.path("twin.pcx").c_str());
  }
}

// ---------------------------------------------------------------- strays

// A temporary file left by a kill that cannot be caught, named as this
// user's on this host whose process is gone, is removed by the next run into
// its folder; nothing else is: not another user's, another host's, a live
// process's, a folder's, nor a name that only looks like one.
TEST(Strays, ALaterRunRemovesItsUsersStraysAndNothingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  int uid = -1, gid = -1;
  ASSERT_TRUE(seconduser(uid, gid));
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(40, 4, 9));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string ours = ".depthos-" + std::string(host) + "-";
  const std::string dead = ours + std::to_string(gone) + "-0";
  const std::string kept[] = {
      ".depthos-elsewhere-" + std::to_string(gone) + "-0",        // another host's
      ours + std::to_string(getpid()) + "-0",                     // a process that runs
      ours + std::to_string(gone) + "-0x",                        // not a name it gives
      ours + std::to_string(gone) + "-1.pcx",                     // nor this
  };
  writefile(dir.path(dead), {1});
  for (const std::string& name : kept) writefile(dir.path(name), {2});
  const std::string others = ours + std::to_string(gone) + "-2";  // another user's
  writefile(dir.path(others), {3});
  ASSERT_EQ(chown(dir.path(others).c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0);
  const std::string folder = ours + std::to_string(gone) + "-3";  // a folder
  mkdir(dir.path(folder).c_str(), 0755);
  const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fileexists(dir.path(dead)));
  for (const std::string& name : kept) EXPECT_TRUE(fileexists(dir.path(name))) << name;
  EXPECT_TRUE(fileexists(dir.path(others)));
  EXPECT_TRUE(fileexists(dir.path(folder)));
}

// On a file system without unnamed temporary files (a FUSE one), a run
// killed with SIGKILL mid-image leaves its named temporary file; the next
// run into that folder removes it.
TEST(Strays, AKilledRunsFileOnAFileSystemWithoutUnnamedOnesGoesWithTheNext) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (!havecommand("bindfs")) GTEST_SKIP() << "needs bindfs, for a FUSE file system";
  Scratch dir;
  mkdir(dir.path("real").c_str(), 0755);
  mkdir(dir.path("out").c_str(), 0755);
  if (shell("bindfs '" + dir.path("real") + "' '" + dir.path("out") + "' 2>/dev/null").status != 0) {
    GTEST_SKIP() << "bindfs cannot mount here (no /dev/fuse?)";
  }
  {
    Stalled run(dir, flat(100, 50, 3), "out/o.pcx");
    ASSERT_TRUE(run.caught);
    run.stop(SIGKILL);
  }
  const std::vector<std::string> left = tree(dir.path("real"));
  ASSERT_EQ(left.size(), 1u) << "the killed run's temporary file";
  EXPECT_EQ(left[0].rfind(".depthos-", 0), 0u) << left[0];
  writefile(dir.path("e.pcx"), flat(40, 4, 9));  // (d.pcx is the stalled run's pipe)
  const Outcome r = rundepthos({"e.pcx", "out/next.pcx"}, dir.dir, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tree(dir.path("real")), (Names{"next.pcx"}));
  shell("fusermount -u '" + dir.path("out") + "' 2>/dev/null || umount -l '" + dir.path("out") + "'");
}

// ---------------------------------------------------------------- refusals

// A source that is there but cannot be opened is named with the system's
// reason; one missing under both names keeps the message without one, with
// ".pcx" added.
TEST(Refusals, ASourceThatCannotBeOpenedGivesTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
  InPlace at;
  ASSERT_TRUE(at.ok);
  at.source(flat(30, 2));
  writefile(at.dir.path("closed.pcx"), flat(30, 2));
  chmod(at.dir.path("closed.pcx").c_str(), 0);
  writefile(at.dir.path("closed"), flat(30, 2));
  chmod(at.dir.path("closed").c_str(), 0);
  struct Case {
    const char* given;
    std::string message;
  };
  const Case cases[] = {
      {"closed.pcx", "\nCan't open original file : closed.pcx (Permission denied)\n"},
      {"closed", "\nCan't open original file : closed.pcx (Permission denied)\n"},  // both there: the second
      {"nosuch", "\nCan't open original file : nosuch.pcx"},
  };
  for (const Case& c : cases) {
    const Outcome r = rundepthos({c.given, "o.pcx"}, at.dir.dir, "", at.how);
    EXPECT_EQ(r.status, 1) << c.given;
    EXPECT_EQ(r.out, c.message) << c.given;
  }
  std::remove(at.dir.path("closed.pcx").c_str());
  const Outcome r = rundepthos({"closed", "o.pcx"}, at.dir.dir, "", at.how);
  EXPECT_EQ(r.out, "\nCan't open original file : closed (Permission denied)\n") << "the given name, there but closed";
}

// Whatever descriptor limit a run meets, it finishes, or it refuses with
// one message that names what failed: the source, or the caller's own file
// being replaced (never a temporary folder, which replacing does not use).
// The file is then as it was, and nothing is left.
TEST(Refusals, ADescriptorLimitNamesWhatFailed) {
  if (emulated()) GTEST_SKIP() << "the emulator needs descriptors of its own under the limit";
  if (kSanitizer) GTEST_SKIP() << "the sanitizers' own checks need descriptors under the limit";
  Scratch dir;
  const Bytes source = depthmap(window(1500, 700), spheremap(1500, 700));  // large enough for helpers
  writefile(dir.path("d.pcx"), source);
  const Bytes image = reference(source);
  int finished = 0;
  for (int limit = 3; limit <= 16; ++limit) {
    writefile(dir.path("o.pcx"), {1, 2, 3});
    Launch how;
    how.descriptorlimit = limit;
    const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir, "y", how);
    const Bytes now = readfile(dir.path("o.pcx"));
    if (r.status == 127) {  // the system could not load a program linked to shared libraries at all
      EXPECT_EQ(now, (Bytes{1, 2, 3})) << limit;
      continue;
    }
    if (r.status == 0) {
      ++finished;
      EXPECT_EQ(now, image) << limit;
    } else {
      EXPECT_EQ(r.status, 1) << limit;
      EXPECT_EQ(now, (Bytes{1, 2, 3})) << limit;
      const bool named = endswith(r.out, "\nCan't open original file : d.pcx (Too many open files)\n") ||
                         endswith(r.out, "\nCan't create destination file : o.pcx (Too many open files)\n");
      EXPECT_TRUE(named) << limit << ": " << r.out;
    }
    EXPECT_EQ(tree(dir.dir), (Names{"d.pcx", "o.pcx"})) << limit;
  }
  EXPECT_GT(finished, 0) << "no limit let a run finish";
}

// A file-size limit on the in-place way is the image's, not the temporary
// folder's: the destination is named.
TEST(Refusals, AFileSizeLimitInPlaceNamesTheDestination) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
  InPlace at;
  ASSERT_TRUE(at.ok);
  const std::string file = at.file({1, 2, 3});
  at.source(depthmap(window(600, 200), noisemap(600, 200, 3, 255)));
  Launch how = at.how;
  how.filesizelimit = 4096;
  const Outcome r = rundepthos({"d.pcx", file}, at.dir.dir, "y", how);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(endswith(r.out, "\nCan't write destination file : " + file + " (File too large)\n")) << r.out;
  EXPECT_EQ(readfile(file), (Bytes{1, 2, 3}));
}

// ---------------------------------------------------------------- appearing destinations

// A destination that was not there when the question would have been
// asked is not replaced unasked: not when it appears before the
// destination is opened, nor while the image is made.
TEST(Destination, OneThatAppearsAfterTheQuestionIsNotReplaced) {
  Scratch dir;
  writefile(dir.path("there.pcx"), {7, 7});
  depthos::os::Refusal why;
  EXPECT_EQ(depthos::os::Destination::open(dir.path("there.pcx"), {}, why), nullptr);
  EXPECT_EQ(why.reason, std::strerror(EEXIST));
  depthos::os::Destination::Rules yes;
  yes.replace = true;
  EXPECT_NE(depthos::os::Destination::open(dir.path("there.pcx"), yes, why), nullptr);
  EXPECT_EQ(readfile(dir.path("there.pcx")), (Bytes{7, 7})) << "opened, but not yet replaced";

  mkdir(dir.path("out").c_str(), 0777);
  Stalled run(dir, flat(100, 50, 3), "out/o.pcx", {}, "");
  ASSERT_TRUE(run.caught);
  writefile(dir.path("out/o.pcx"), {5, 5, 5});  // someone else's, made meanwhile
  const Outcome r = run.complete();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(endswith(r.out, "\nCan't write destination file : out/o.pcx (File exists)\n")) << r.out;
  EXPECT_EQ(readfile(dir.path("out/o.pcx")), (Bytes{5, 5, 5}));
  EXPECT_EQ(tree(dir.path("out")), (Names{"o.pcx"}));
}

#endif

// ---------------------------------------------------------------- names

// Control characters and bytes that are not UTF-8, in any name the console
// shows, come out escaped; other names byte for byte.
TEST(Names, ThatWouldDriveTheTerminalAreShownEscaped) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"retitle\x1b]0;owned\x07", "retitle\\x1b]0;owned\\x07"},
      {"clear\x1b[2J", "clear\\x1b[2J"},
      {"two\nlines", "two\\x0alines"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b" "31m", "c1\\xc2\\x9b31m"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe6\xb7", "cut\\xe6\\xb7"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"fine-\xc3\xa9-\xe6\xb7\xb1-\xf0\x9f\x98\x80", "fine-\xc3\xa9-\xe6\xb7\xb1-\xf0\x9f\x98\x80"},
      {"back\\slash", "back\\slash"},
  };
  Scratch dir;
  for (const auto& c : cases) {
#ifdef _WIN32
    // Windows takes its command line in UTF-16: bytes that are not UTF-8
    // never reach the program.
    if (c.name.find_first_of("\xff\xc0") != std::string::npos || c.name.rfind("cut", 0) == 0) continue;
#endif
    const Outcome r = rundepthos({c.name, "o.pcx"}, dir.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nCan't open original file : " + c.shown + ".pcx") << c.shown;
  }
  // The information screen and the question show names so too. (Windows
  // takes no control character of C0 in a file's name; one of C1 serves.)
  writefile(dir.path("d.pcx"), flat(24, 1));
#ifdef _WIN32
  const std::string dest = "out\xc2\x9b" "2J.pcx", escaped = "out\\xc2\\x9b2J.pcx";
#else
  const std::string dest = "out\x1b[2J.pcx", escaped = "out\\x1b[2J.pcx";
#endif
  writefile(dir.path(dest), {1});
  const Outcome r = rundepthos({"d.pcx", dest}, dir.dir, "y");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nDestination file : " + escaped + "\nAlready exists"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Destination image filename : " + escaped + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
}

}  // namespace
