// Check 1, the device node: it opens read-write, or why not (missing, whose
// group, nothing behind it) and what to do.
#include <cerrno>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "rfid_config.h"

namespace doctor {

namespace {

using devbus::BusKind;

std::string describe_node(const struct stat &st) {
  // Starts as a character device with no rights; the code below replaces only what differs. Mode
  // 0660 sets places 1, 2, 4 and 5 and gives "crw-rw----".
  char mode[11] = "c---------";
  if (!S_ISCHR(st.st_mode)) mode[0] = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? '-' : '?';
  const char *rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (st.st_mode & (0400 >> i)) mode[1 + i] = rwx[i];
  const passwd *pw = ::getpwuid(st.st_uid);
  const group *gr = ::getgrgid(st.st_gid);
  // An owner or group without a name in the system's databases is shown by its number.
  return std::string(mode) + " " + (pw ? pw->pw_name : std::to_string(st.st_uid)) + ":" +
         (gr ? gr->gr_name : std::to_string(st.st_gid));
}

std::string current_user() {
  const passwd *pw = ::getpwuid(::geteuid());
  std::string out = pw ? pw->pw_name : "uid " + std::to_string(::geteuid());
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  if (n <= 0) return out + ", in no supplementary group";
  out += ", in the groups";
  for (int i = 0; i < n; ++i) {
    const group *gr = ::getgrgid(groups[i]);
    out += " " + (gr ? std::string(gr->gr_name) : std::to_string(groups[i]));
  }
  return out;
}

bool in_group(gid_t gid) {
  // The effective group is tested by itself because getgroups() need not list it.
  if (::getegid() == gid) return true;
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

// The udev subsystem of each bus's nodes.
const char *subsystem(BusKind kind) {
  switch (kind) {
    case BusKind::spi: return "spidev";
    case BusKind::i2c: return "i2c-dev";
    case BusKind::chardev:
    default: return "misc";
  }
}

std::string permission_next(BusKind kind, const struct stat *st) {
  // Joining the group helps only if the group has both read and write (060) and the process is not
  // in it yet. Group 0 is left out, so nobody is told to join root's group.
  if (st != nullptr && st->st_gid != 0 && (st->st_mode & 060) == 060 && !in_group(st->st_gid)) {
    const group *gr = ::getgrgid(st->st_gid);
    return std::string("join the node's group: sudo usermod -aG ") + (gr ? gr->gr_name : "GROUP") +
           " $USER, then log in again";
  }
  return std::string("install rc522-tools (its udev rule gives the group ") + RC522_DOCTOR_GROUP +
         " read and write access to the build's nodes) and sudo usermod -aG " + RC522_DOCTOR_GROUP +
         " $USER, then log in again; or a udev rule of your own, e.g. SUBSYSTEM==\"" + subsystem(kind) +
         "\", GROUP=\"" + RC522_DOCTOR_GROUP + "\", MODE=\"0660\"";
}

}  // namespace

Finding check_node(Context &ctx) {
  const Candidate &c = *ctx.chosen;
  // Only a failed open belongs to this check. An error from a later operation means that the node
  // itself did open, so it passes here.
  const devbus::Error *open_error = c.error && c.error->operation() == "open" ? &*c.error : nullptr;
  Finding f{"node"};
  struct stat st = {};
  // stat() is separate from opening: it can describe a node that the user may not open, and its
  // failure only leaves the description out.
  const bool have_stat = ::stat(c.path.c_str(), &st) == 0;
  f.data["path"] = c.path;
  if (have_stat) f.data["node"] = describe_node(st);
  if (open_error == nullptr) {
    f.status = Status::ok;
    f.seen = c.path + (have_stat ? " " + describe_node(st) : std::string()) + ", opened read-write";
    return f;
  }
  const int err = open_error->error_number();
  f.status = Status::fail;
  f.data["errno"] = err;
  f.seen = open_error->what();
  // Tested before the errno, because for a FIFO, socket or directory the file type explains more
  // than the error number does.
  if (have_stat && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISDIR(st.st_mode))) {
    f.seen = c.path + " is " +
             (S_ISFIFO(st.st_mode)   ? "a FIFO"
              : S_ISSOCK(st.st_mode) ? "a socket"
                                     : "a directory") +
             ", not a device node: not opened";
    f.next = "--device names the reader's spidev, i2c-dev or driver node (ls -l /dev)";
  } else if (err == ENOENT) {
    f.next = enable_hint(c.kind);
  } else if (err == EACCES || err == EPERM) {
    f.seen += " (" + (have_stat ? describe_node(st) + "; " : std::string()) + "you are " + current_user() + ")";
    // A null pointer tells permission_next that the node's group is unknown, which leads to the
    // general advice on installing the udev rule.
    f.next = permission_next(c.kind, have_stat ? &st : nullptr);
  } else if (err == ENXIO || err == ENODEV) {
    f.next =
        "the node exists but no device is behind it: check the overlay (spidev) or the adapter (i2c-dev), "
        "and dmesg";
  } else {
    f.next = "check the node with ls -l and dmesg";
  }
  return f;
}

}  // namespace doctor
