// The inputs of a run, by file name: the files of the working directory (the program), or their
// texts in memory (a run in-process). A run reads both the same way, so that the same inputs give
// the same values and the same messages.
#pragma once

#include "context/readers.hpp"

#include <map>
#include <string>
#include <vector>

namespace kelvor {

class RunInputs {
 public:
  virtual ~RunInputs() = default;
  // Whether the input is there at all (an optional input that is absent is skipped).
  virtual bool present(const std::string& name) const = 0;
  // Its whole text; an input that is not there fails as its file's reader does.
  virtual std::string text(const std::string& name, MissingFile whenMissing) const = 0;
  // The run is done with the input. The program deletes a consumed file: a next run in the same
  // directory would read it again.
  virtual void consume(const std::string& name) = 0;
};

// The files of the working directory.
class FileInputs final : public RunInputs {
 public:
  bool present(const std::string& name) const override { return namePresent(name); }
  std::string text(const std::string& name, MissingFile whenMissing) const override {
    return readInputFile(name, whenMissing);
  }
  void consume(const std::string& name) override { deleteConsumedFile(name); }
};

// Texts in memory, by file name; consuming one forgets it.
class TextInputs final : public RunInputs {
 public:
  explicit TextInputs(std::map<std::string, std::string> texts) : texts_(std::move(texts)) {}
  bool present(const std::string& name) const override { return texts_.count(name) > 0; }
  std::string text(const std::string& name, MissingFile whenMissing) const override {
    const auto found = texts_.find(name);
    if (found == texts_.end()) failMissingInput(name, whenMissing);
    return found->second;
  }
  void consume(const std::string& name) override { texts_.erase(name); }
  // The names of the inputs not consumed: the files the program would have left in place.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : texts_) out.push_back(entry.first);
    return out;
  }

 private:
  std::map<std::string, std::string> texts_;
};

}  // namespace kelvor
