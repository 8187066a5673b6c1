// The floors of the inbox-list benchmark: every file of one directory
// opened, read to its end once and closed, in the directory's order; with
// --write, each file's bytes are also written to standard output in
// writes of about 64 KiB, the least a listing that prints every file's
// line has to write.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace {

bool WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool write_out = argc == 3 && std::string_view(argv[1]) == "--write";
  if (argc != 2 && !write_out) return 2;
  const std::string dir = argv[argc - 1];
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 1;
  static char buf[1 << 16];
  std::string out;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      if (write_out) out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (write_out && out.size() >= sizeof buf) {
      if (!WriteAll(out)) return 1;
      out.clear();
    }
  }
  closedir(d);
  return write_out && !WriteAll(out) ? 1 : 0;
}
