/*
 * Turns input files into plain values in two separate steps: one routine loads a file's bytes
 * through a descriptor, and the parse functions, which do no file access, take the values out of
 * those bytes. Each typed read function only joins the two, so text from memory passes the same
 * checks as text from disk. The parsers share small scanners for lines, tokens and runs of
 * numbers; these hand out views into the content, so the content must outlive them, and results
 * that leave the parsers are copies. Nothing changes between calls, and bad input or a failed
 * system call surfaces as a Failure.
 */
#include "context/readers.hpp"

#include "context/failure.hpp"
#include "context/numbers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace kelvor {
namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// A piece of file content fit for a message: at most 40 bytes, unprintable bytes as '?'.
std::string excerpt(std::string_view text) {
  constexpr std::size_t kMaxBytes = 40;
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size() && k < kMaxBytes; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  // The dots come on top of the 40 bytes: a longer text gives 45 characters with its quotes, while
  // one of exactly 40 gets no dots.
  if (text.size() > kMaxBytes) out += "...";
  return out + "\"";
}

std::string systemReason(int error) { return std::strerror(error); }

bool isLink(const std::string& path) {
  struct stat info {};
  // lstat looks at the name itself, where stat would follow the link and fail on one whose target
  // is gone. A failing lstat counts as "not a link".
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Why a file could not be opened: the system's reason, and for a name that is a link to nothing,
// that it is one (the system says only that no such file exists).
std::string openFailureReason(const std::string& path, int error) {
  if (error == ENOENT && isLink(path)) return "it is a symbolic link to a file that does not exist";
  return systemReason(error);
}

[[noreturn]] void failToOpen(const std::string& path, int error, MissingFile whenMissing) {
  // ENOTDIR means that a part of the path before the last name is not a directory, so the file
  // cannot exist there either. A dangling link is left out, so that its message below can name the
  // path and the cause.
  if (whenMissing == MissingFile::FileNotFoundText && (error == ENOENT || error == ENOTDIR) && !isLink(path)) {
    throw Failure("File not found.");
  }
  throw Failure(quoted(path) + " could not be opened for reading: " + openFailureReason(path, error) + ".");
}

// Only a regular file has an end that a read reaches: a named pipe would wait for a writer for
// ever and a device such as /dev/zero would never end. Opened without blocking, so that a pipe
// is refused instead of waited on.
void requireRegularFile(int fd, const std::string& path, struct stat& info) {
  // Holds 0 for a regular file, a positive errno value for a system reason, or -1 for a kind of
  // file that has no errno of its own.
  int error = 0;
  if (::fstat(fd, &info) != 0) error = errno;
  else if (S_ISDIR(info.st_mode)) error = EISDIR;
  else if (!S_ISREG(info.st_mode)) error = -1;
  // On success the descriptor stays open and `info` is filled for the caller. On every other path
  // it is closed here before the throw, since the caller holds it as a bare number that nothing
  // else would close.
  if (error == 0) return;
  ::close(fd);
  throw Failure("Could not read " + quoted(path) + ": " +
                (error > 0 ? systemReason(error) : "it is not a regular file (a named pipe, socket or device)") + ".");
}

// The whole content of the file, byte for byte.
std::string readWholeFile(const std::string& path, MissingFile whenMissing) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) failToOpen(path, errno, whenMissing);
  struct stat info {};
  requireRegularFile(fd, path, info);
  std::string content;
  // The size is only a hint that saves reallocations. The loop below reads until the system
  // reports the end, so a file that has grown since, or that reports size 0, is still taken to its
  // end.
  if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 1 << 16> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got > 0) {
      content.append(chunk.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      // Leads to the close after the loop; a read of 0 bytes is the end of a regular file, not a
      // pause.
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may set errno itself. EINTR does not come here: a read
      // interrupted by a signal is simply tried again.
      const int error = errno;
      ::close(fd);
      throw Failure("Could not read " + quoted(path) + ": " + systemReason(error) + ".");
    }
  }
  ::close(fd);
  return content;
}

// Calls visit(line, lineNumber) for every line of `content`, without its line end and without
// one CR just before it (the end of the content counts as a line end). Line numbers start at 1.
template <class Visit>
void forEachLine(std::string_view content, Visit visit) {
  std::size_t lineNumber = 0;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // Without a line end the rest of the content is the last line. As the loop stops on empty
    // content, "a\n" gives one line, not a second empty one, while "a\n\nb" gives three.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are visited and counted too, so the number in a message is the line's true place
    // in the file, whatever the visitor skips.
    visit(line, ++lineNumber);
  }
}

std::string_view skipWhiteSpace(std::string_view text) {
  while (!text.empty() && isWhiteSpace(text.front())) text.remove_prefix(1);
  return text;
}

bool isBlankLine(std::string_view line) { return skipWhiteSpace(line).empty(); }

// The white-space separated tokens of `text`.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> found;
  // The view starts at a character that is not white space whenever the body runs, so each token
  // has at least one byte and the loop moves on.
  for (text = skipWhiteSpace(text); !text.empty(); text = skipWhiteSpace(text)) {
    std::size_t length = 0;
    while (length < text.size() && !isWhiteSpace(text[length])) ++length;
    found.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return found;
}

// Appends the numbers at the start of `text` (white space between them) to `values` and returns
// what follows them.
std::string_view scanNumbers(std::string_view text, std::vector<double>& values) {
  // White space may separate the numbers but is not required: "1-2" gives 1 and -2. From "1,5"
  // only 1 is taken and ",5" is returned.
  for (text = skipWhiteSpace(text); !text.empty(); text = skipWhiteSpace(text)) {
    const auto scan = scanNumber(text);
    if (!scan) break;
    values.push_back(scan->value);
    text.remove_prefix(scan->length);
  }
  return text;
}

// `values` holds the rows one after another, while the matrix type stores by column, hence the
// copy entry by entry. The division drops an incomplete last row, so callers make sure there is
// none. The test for 0 columns avoids dividing by zero and gives a 0 x 0 matrix.
Eigen::MatrixXd rowsToMatrix(const std::vector<double>& values, std::size_t columns) {
  const std::size_t rows = columns == 0 ? 0 : values.size() / columns;
  Eigen::MatrixXd matrix(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(columns));
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      matrix(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = values[r * columns + c];
    }
  }
  return matrix;
}

// One line of a perturbation file, checked: the 1-based number, the numbers, the type letter.
struct PerturbationLine {
  int number = 0;
  // The fields between the number and the type, in file order. A state perturbation has only two,
  // and the third stays 0.
  std::array<double, 3> values{};
  char type = 0;
};

// How a perturbation file's lines look: what the first field numbers, and the names of the
// fields after it, the type letter last.
struct PerturbationLayout {
  const char* subject;  // "parameter" or "state"
  // Its size is the exact count of fields a line must have. At most three names may stand between
  // the first and the last, because they fill PerturbationLine::values.
  std::vector<const char*> fieldNames;
};

std::string lineWhere(const std::string& path, std::size_t lineNumber) {
  return quoted(path) + " line " + std::to_string(lineNumber);
}

std::string fieldList(const PerturbationLayout& layout) {
  std::string list;
  for (const char* name : layout.fieldNames) list += (list.empty() ? "" : ", ") + std::string(name);
  return list;
}

PerturbationLine parsePerturbationLine(const std::vector<std::string_view>& fields, const std::string& path,
                                       std::size_t lineNumber, const PerturbationLayout& layout,
                                       std::size_t limit) {
  const std::size_t expected = layout.fieldNames.size();
  if (fields.size() != expected) {
    throw Failure(lineWhere(path, lineNumber) + " holds " + std::to_string(fields.size()) +
                  " fields; a " + layout.subject + " perturbation needs " + std::to_string(expected) +
                  ": " + fieldList(layout) + ".");
  }
  PerturbationLine parsed;
  const auto number = parseWholeNumber(fields[0]);
  if (!number) {
    throw Failure(lineWhere(path, lineNumber) + ": the " + layout.fieldNames[0] + " " +
                  excerpt(fields[0]) + " is not a whole number.");
  }
  // Compared as doubles before the cast, because converting a value such as 1e300 to int is
  // undefined. With a `limit` of 0 no number passes, so a single non-blank line fails.
  if (*number < 1 || *number > static_cast<double>(limit)) {
    throw Failure(lineWhere(path, lineNumber) + " names " + layout.subject + " " + numberText(*number) +
                  ", outside 1 to " + std::to_string(limit) + ".");
  }
  parsed.number = static_cast<int>(*number);
  // Covers the fields between the first and the last: with five fields k runs over 1, 2, 3 and
  // fills values 0, 1, 2. "inf" and "nan" count as numbers here.
  for (std::size_t k = 1; k + 1 < expected; ++k) {
    const auto value = parseNumberText(fields[k]);
    if (!value) {
      throw Failure(lineWhere(path, lineNumber) + ": " + layout.fieldNames[k] + " " + excerpt(fields[k]) +
                    " is not a number.");
    }
    parsed.values[k - 1] = *value;
  }
  const std::string_view type = fields[expected - 1];
  // One byte, not one letter: a character that UTF-8 writes in several bytes is refused. Which
  // letters have a meaning is not checked here.
  if (type.size() != 1) {
    throw Failure(lineWhere(path, lineNumber) + ": the type " + excerpt(type) + " is not one character.");
  }
  parsed.type = type[0];
  return parsed;
}

std::vector<PerturbationLine> parsePerturbationLines(std::string_view content, const std::string& path,
                                                     const PerturbationLayout& layout, std::size_t limit) {
  std::vector<PerturbationLine> lines;
  forEachLine(content, [&](std::string_view line, std::size_t lineNumber) {
    if (isBlankLine(line)) return;
    lines.push_back(parsePerturbationLine(tokens(line), path, lineNumber, layout, limit));
  });
  return lines;
}

}  // namespace

// Pairs keep the file's order, and a repeated key appears once per line. Blanks around the "="
// stay in the texts, and only the first "=" splits: "a=b=c" gives key "a" and value "b=c".
std::vector<std::pair<std::string, std::string>> parseSettings(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> settings;
  forEachLine(content, [&](std::string_view line, std::size_t) {
    if (isBlankLine(line)) return;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      settings.emplace_back(std::string(line), std::string());
    } else {
      settings.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
  });
  return settings;
}

std::vector<double> parseOutputCodes(std::string_view content, const std::string& path) {
  std::vector<double> codes;
  const auto entries = tokens(content);
  codes.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto code = parseWholeNumber(entries[k]);
    if (!code) {
      // The entry number counts tokens over the whole file, from 1, not lines.
      throw Failure(quoted(path) + " entry " + std::to_string(k + 1) + " " + excerpt(entries[k]) +
                    " is not a whole number.");
    }
    codes.push_back(*code);
  }
  return codes;
}

std::vector<double> parseNumberStream(std::string_view content) {
  std::vector<double> values;
  // The unread rest is dropped without an error: "1 2 x 3" gives 1 and 2. A caller can notice this
  // only by the count of values.
  scanNumbers(content, values);
  return values;
}

Eigen::MatrixXd parseLightSchedule(std::string_view content, const std::string& path) {
  std::vector<double> values;
  std::size_t columns = 0;
  forEachLine(content, [&](std::string_view line, std::size_t lineNumber) {
    const std::size_t before = values.size();
    // Text after the numbers of a line is ignored, so "0 1.5 note" is a row of two.
    scanNumbers(line, values);
    const std::size_t found = values.size() - before;
    if (found == 0) return;
    // 0 means that no row has been seen yet; the first line with a number sets the width for all
    // later ones. Equal widths also make the total a multiple of `columns`, as rowsToMatrix needs.
    if (columns == 0) columns = found;
    if (found != columns) {
      throw Failure(lineWhere(path, lineNumber) + " holds " + std::to_string(found) +
                    " numbers where the lines before it hold " + std::to_string(columns) +
                    ": every line of the light schedule needs the same count.");
    }
  });
  return rowsToMatrix(values, columns);
}

Eigen::MatrixXd parseTemperatureSchedule(std::string_view content, const std::string& path) {
  std::vector<double> values;
  // Line ends count as any other white space here: "0 20 5" followed by "22" on the next line
  // gives the rows (0, 20) and (5, 22).
  const std::string_view rest = scanNumbers(content, values);
  if (!rest.empty()) {
    // Only the first word of the rest is shown. The characters searched for are those of
    // isWhiteSpace, and the two sets must stay alike.
    throw Failure(quoted(path) + " holds " + excerpt(rest.substr(0, rest.find_first_of(" \t\r\n\v\f"))) +
                  " after " + std::to_string(values.size()) +
                  " numbers: the temperature schedule holds only numbers.");
  }
  if (values.size() % 2 != 0) {
    throw Failure(quoted(path) + " holds an odd count of numbers (" + std::to_string(values.size()) +
                  "): the temperature schedule needs pairs of time and temperature.");
  }
  // The width is passed as 2 even without values, which gives an empty file its 0 x 2 shape.
  return rowsToMatrix(values, 2);
}

std::vector<std::string> parseVernLines(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    const std::size_t next = end == std::string::npos ? content.size() : end + 1;
    // Does not use forEachLine, which would strip the line ends: "a\r\nb" gives "a\r\n" and "b",
    // and the lines joined together are the content again.
    lines.emplace_back(content.substr(start, next - start));
    start = next;
  }
  return lines;
}

std::vector<ParamPerturbation> parseParamPerturbations(std::string_view content, const std::string& path,
                                                       std::size_t numParams) {
  // The order of the middle names fixes what values[0] to values[2] mean below, so names and
  // indexes must change together.
  static const PerturbationLayout layout{"parameter", {"parameter number", "on", "off", "size", "type"}};
  std::vector<ParamPerturbation> records;
  for (const PerturbationLine& line : parsePerturbationLines(content, path, layout, numParams)) {
    records.push_back({line.number, line.values[0], line.values[1], line.values[2], line.type});
  }
  return records;
}

std::vector<StatePerturbation> parseStatePerturbations(std::string_view content, const std::string& path,
                                                       std::size_t numStates) {
  // Two middle fields, so only values[0] and values[1] are filled and read.
  static const PerturbationLayout layout{"state", {"state number", "time", "size", "type"}};
  std::vector<StatePerturbation> records;
  for (const PerturbationLine& line : parsePerturbationLines(content, path, layout, numStates)) {
    records.push_back({line.number, line.values[0], line.values[1], line.type});
  }
  return records;
}



std::string readInputFile(const std::string& path, MissingFile whenMissing) { return readWholeFile(path, whenMissing); }

[[noreturn]] void failMissingInput(const std::string& path, MissingFile whenMissing) {
  // No open was tried, so the error number is supplied here. The name is still looked up: a
  // dangling link under it gets the link message.
  failToOpen(path, ENOENT, whenMissing);
}

std::vector<std::pair<std::string, std::string>> readSettings(const std::string& path) {
  return parseSettings(readWholeFile(path, MissingFile::FileNotFoundText));
}

std::vector<double> readOutputCodes(const std::string& path) {
  return parseOutputCodes(readWholeFile(path, MissingFile::FileNotFoundText), path);
}

std::vector<double> readNumberStream(const std::string& path) {
  // The content is a temporary that lives until the end of this full expression, long enough for
  // the parser's views into it.
  return parseNumberStream(readWholeFile(path, MissingFile::SystemReason));
}

Eigen::MatrixXd readLightSchedule(const std::string& path) {
  return parseLightSchedule(readWholeFile(path, MissingFile::SystemReason), path);
}

Eigen::MatrixXd readTemperatureSchedule(const std::string& path) {
  return parseTemperatureSchedule(readWholeFile(path, MissingFile::SystemReason), path);
}

std::vector<std::string> readVernLines(const std::string& path) {
  return parseVernLines(readWholeFile(path, MissingFile::SystemReason));
}

std::vector<ParamPerturbation> readParamPerturbations(const std::string& path, std::size_t numParams) {
  return parseParamPerturbations(readWholeFile(path, MissingFile::SystemReason), path, numParams);
}

std::vector<StatePerturbation> readStatePerturbations(const std::string& path, std::size_t numStates) {
  return parseStatePerturbations(readWholeFile(path, MissingFile::SystemReason), path, numStates);
}

std::string readTextFile(const std::string& path) { return readWholeFile(path, MissingFile::SystemReason); }

bool namePresent(const std::string& path) {
  struct stat info {};
  // Any error but ENOENT counts as present, for example a directory on the way that may not be
  // searched.
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

void deleteConsumedFile(const std::string& path) {
  // For a link this removes the link, not its target. A name that is already gone is a failure
  // too.
  if (::unlink(path.c_str()) != 0) {
    throw Failure("Could not delete the consumed input " + quoted(path) + ": " + systemReason(errno) +
                  "; a next run would read it again.");
  }
}

}  // namespace kelvor
