// The floor of the inbox-list benchmark: every file of one directory
// opened, read to its end once and closed, in the directory's order.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 1;
  static char buf[1 << 16];
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
  closedir(d);
  return 0;
}
