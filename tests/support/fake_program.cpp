// A stand-in for a program that tests start: it writes its arguments, one per line, to "<argv[0]>.args"
// (whole, through a rename), then waits while a FIFO "<argv[0]>.gate" exists until the test writes to it
// and closes it, and ends with the number in "<argv[0]>.exit" (0 without that file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const std::string self = argv[0];
    {
        const std::string temp = self + ".args.new";
        std::ofstream out(temp, std::ios::trunc);
        for (int i = 1; i < argc; ++i) {
            out << argv[i] << '\n';
        }
        out.close();
        std::rename(temp.c_str(), (self + ".args").c_str());
    }
    struct stat st {};
    const std::string gate = self + ".gate";
    if (::stat(gate.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        const int fd = ::open(gate.c_str(), O_RDONLY);
        char buffer[64];
        while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int code = 0;
    std::ifstream exitFile(self + ".exit");
    exitFile >> code;
    return code;
}
