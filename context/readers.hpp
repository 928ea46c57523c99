// Readers of the input files. Each takes the file's path, returns plain values and throws
// Failure with a message that names the file and what is wrong (and the line or entry where
// there is one). They read the whole file at once and cope with any content: empty files,
// binary bytes, NUL bytes, very long lines; memory stays in proportion to the file. Each has a
// parse form that takes the file's text instead (a run filled from memory), with the same
// values and the same messages, naming the file `path` as the text's name.
#pragma once

#include "context/context.hpp"

#include <Eigen/Dense>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvor {

// What a reader says when its file does not exist: "File not found." (the settings and the
// output codes) or the system's reason, naming the file (every other input).
enum class MissingFile { FileNotFoundText, SystemReason };

// The whole file, byte for byte, failing as the readers do.
std::string readInputFile(const std::string& path, MissingFile whenMissing);

// Fails as a reader fails on a file `path` that does not exist.
[[noreturn]] void failMissingInput(const std::string& path, MissingFile whenMissing);

// Settings.txt: one (key, value) per non-blank line; the key is the text before the first "=",
// the value the rest of the line without a CR before the line end. A line without "=" is a key
// with an empty value. Missing file: "File not found.".
std::vector<std::pair<std::string, std::string>> readSettings(const std::string& path);
std::vector<std::pair<std::string, std::string>> parseSettings(std::string_view content);

// The model's output codes: white-space separated whole numbers. Missing file: "File not found.".
std::vector<double> readOutputCodes(const std::string& path);
std::vector<double> parseOutputCodes(std::string_view content, const std::string& path);

// Params.txt, States.txt: the numbers from the start of the file up to its end or up to the first
// text that is not a number.
std::vector<double> readNumberStream(const std::string& path);
std::vector<double> parseNumberStream(std::string_view content);

// LD.txt: one row per line that starts with a number (time, then the light values); every row
// of one length. No number at all: a 0 x 0 matrix.
Eigen::MatrixXd readLightSchedule(const std::string& path);
Eigen::MatrixXd parseLightSchedule(std::string_view content, const std::string& path);

// Temp.txt: the numbers of the file taken in pairs (time, temperature). Empty: a 0 x 2 matrix.
Eigen::MatrixXd readTemperatureSchedule(const std::string& path);
Eigen::MatrixXd parseTemperatureSchedule(std::string_view content, const std::string& path);

// Vern.txt: every line with its line end, byte for byte; a last line without one is a line too.
std::vector<std::string> readVernLines(const std::string& path);
std::vector<std::string> parseVernLines(std::string_view content);

// The model's parameter perturbations: lines "param on off size type".
std::vector<ParamPerturbation> readParamPerturbations(const std::string& path, std::size_t numParams);
std::vector<ParamPerturbation> parseParamPerturbations(std::string_view content, const std::string& path,
                                                       std::size_t numParams);

// The model's state perturbations: lines "state time size type".
std::vector<StatePerturbation> readStatePerturbations(const std::string& path, std::size_t numStates);
std::vector<StatePerturbation> parseStatePerturbations(std::string_view content, const std::string& path,
                                                       std::size_t numStates);

// The whole file, byte for byte; a missing or unopenable file, a directory, a pipe or a device
// fails naming it.
std::string readTextFile(const std::string& path);

// Whether anything is there under the name: a file, a directory, a link (dangling or looping
// included). Only a name that is not there at all counts as absent, so that an optional input
// that is present but cannot be read is refused by its reader instead of skipped.
bool namePresent(const std::string& path);

// Removes a consumed input file; one that stays would be consumed again by the next run.
void deleteConsumedFile(const std::string& path);

}  // namespace kelvor
