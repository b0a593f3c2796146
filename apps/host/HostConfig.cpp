#include "host/HostConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32) && !defined(O_CLOEXEC)
#define O_CLOEXEC _O_NOINHERIT  // the C runtime's name for it
#endif

#include <cerrno>
#include <cstring>

namespace qxhost {
namespace {

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Lower-case letters, digits and inner dashes: the long options' own spelling.
bool IsOptionName(const std::string& name) {
    if (name.empty() || name.front() == '-' || name.back() == '-') return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

bool HasControlByte(const std::string& line) {
    for (unsigned char c : line) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

// Reads at most one byte past the limit, so a huge file is not taken in whole. Only a
// regular file is read: opening a FIFO would wait for a writer, and a device (/dev/zero)
// never ends; the open does not block, so neither holds the host up.
bool ReadConfigFile(const std::string& path, std::string& text, std::string& error) {
#ifdef O_NONBLOCK
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) {
        error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "the configuration file " + path + " is not a regular file";
        ::close(fd);
        return false;
    }
    text.clear();
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(block, static_cast<std::size_t>(n));
        if (text.size() > kConfigFileLimit) {
            error = "the configuration file " + path + " is larger than " +
                    std::to_string(kConfigFileLimit) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

}  // namespace

bool ParseConfigText(const std::string& text, const std::string& source,
                     std::vector<std::string>& args, std::string& error) {
    std::vector<std::string> origins;
    return ParseConfigText(text, source, args, origins, error);
}

bool ParseConfigText(const std::string& text, const std::string& source,
                     std::vector<std::string>& args, std::vector<std::string>& origins,
                     std::string& error) {
    std::vector<std::string> found;
    std::vector<std::string> foundOrigins;
    std::size_t lineNumber = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string place = source + ":" + std::to_string(lineNumber);
        const std::string where = place + ": ";
        if (HasControlByte(line)) {
            error = where + "control character in the line";
            return false;
        }
        line = Trim(line);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        const std::string name = Trim(line.substr(0, equals));
        if (!IsOptionName(name)) {
            error = where + "expected \"name = value\" or a flag's name, not \"" + line + "\"";
            return false;
        }
        if (name == "config") {
            error = where + "a configuration file cannot name another one";
            return false;
        }
        found.push_back("--" + name);
        if (equals != std::string::npos) found.push_back(Trim(line.substr(equals + 1)));
        foundOrigins.resize(found.size(), place);
    }
    args.insert(args.end(), found.begin(), found.end());
    origins.insert(origins.end(), foundOrigins.begin(), foundOrigins.end());
    return true;
}

bool HostArgs::Read(int argc, char** argv, std::string& error) {
    args_.clear();
    origins_.clear();
    pointers_.clear();
    std::vector<std::string> commandLine;
    std::string configPath;
    bool haveConfig = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a != "--config") {
            commandLine.push_back(a);
            continue;
        }
        if (haveConfig) {
            error = "--config given twice";
            return false;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            error = "--config wants a file";
            return false;
        }
        haveConfig = true;
        configPath = argv[++i];
    }

    args_.push_back(argc > 0 ? argv[0] : "qxmp-host");
    origins_.emplace_back();
    if (haveConfig) {
        std::string text;
        if (!ReadConfigFile(configPath, text, error)) return false;
        if (!ParseConfigText(text, configPath, args_, origins_, error)) return false;
    }
    args_.insert(args_.end(), commandLine.begin(), commandLine.end());
    origins_.resize(args_.size());
    for (auto& a : args_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
    return true;
}

const std::string& HostArgs::Origin(int index) const {
    static const std::string kCommandLine;
    if (index < 0 || static_cast<std::size_t>(index) >= origins_.size()) return kCommandLine;
    return origins_[static_cast<std::size_t>(index)];
}

bool HostArgs::TakeValue(int index, std::string& value) const {
    const auto next = static_cast<std::size_t>(index) + 1;
    if (index < 0 || next >= args_.size()) return false;
    // A file's option takes its value from its own line only, never from the next line or
    // from the command line behind the file.
    if (!Origin(index).empty() && Origin(index + 1) != Origin(index)) return false;
    value = args_[next];
    return true;
}

bool HostArgs::ValueFollows(int index) const {
    return !Origin(index).empty() && Origin(index + 1) == Origin(index);
}

std::string HostArgs::Place(int index) const {
    const std::string& origin = Origin(index);
    return origin.empty() ? std::string() : origin + ": ";
}

}  // namespace qxhost
