// qxmp-host's configuration file: its options as "name = value" lines, read before the
// command line. Each such line means the same as "--name value" on the command line; a line
// holding a name alone is a flag ("quiet" means "--quiet"). Blank lines and lines whose
// first non-blank character is # are skipped; spaces and tabs around names and values are
// dropped, everything else is kept (a value may hold # or spaces). The file cannot name
// another file (config).
//
// The file's options are placed in front of the command line's, so an option given on the
// command line wins: the host's parser lets a later occurrence of an option replace an
// earlier one. New options therefore work from the file without any change here.
//
// Main thread only, once at start-up.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qxhost {

// Where the packaged service keeps the file (its unit passes --config with this path).
constexpr const char* kDefaultConfigPath = "/etc/qxmp-host/qxmp-host.conf";

// The most a configuration file may hold; a larger one is refused, not read.
constexpr std::size_t kConfigFileLimit = 64 * 1024;

// Turns the text of a configuration file into arguments ("--name", then the value if the
// line has one), appended to `args`. `source` names the file in errors ("FILE:LINE: ...").
// False with `error` set on the first line that is not an option. The second form also
// appends each argument's place ("FILE:LINE") to `origins`.
bool ParseConfigText(const std::string& text, const std::string& source,
                     std::vector<std::string>& args, std::string& error);
bool ParseConfigText(const std::string& text, const std::string& source,
                     std::vector<std::string>& args, std::vector<std::string>& origins,
                     std::string& error);

// The program's arguments with --config FILE taken out and the file's options put in front
// of the remaining command line (behind argv[0]). Without --config nothing is read.
class HostArgs {
public:
    // False with `error` set when --config lacks its file or is given twice, or the file
    // is not a regular file, cannot be read or holds a line that is not an option.
    bool Read(int argc, char** argv, std::string& error);

    int Count() const { return static_cast<int>(pointers_.size()) - 1; }
    // argv-style, ending in a null pointer; valid while this object lives.
    char** Values() { return pointers_.data(); }
    const std::vector<std::string>& Arguments() const { return args_; }

    // Where argument `index` comes from: "FILE:LINE", or empty for the command line.
    const std::string& Origin(int index) const;
    // The value of the option at `index`: the next argument, which for an option of the
    // file must come from the same line. False when there is none.
    bool TakeValue(int index, std::string& value) const;
    // Whether the file line of the option at `index` holds a value (wrong for a flag).
    bool ValueFollows(int index) const;
    // "FILE:LINE: " in front of an error about argument `index`; empty for the command line.
    std::string Place(int index) const;

private:
    std::vector<std::string> args_;
    std::vector<std::string> origins_;  // parallel to args_
    std::vector<char*> pointers_;
};

}  // namespace qxhost
