#include "output/return_msg.hpp"

#include "output/output_files.hpp"

namespace kelvor {

void writeReturnMsg(const std::string& directory, const std::string& s) {
  replaceFile(pathIn(directory, "ReturnMsg.txt"), s);
}

void ReturnMsg(const std::string& s) { writeReturnMsg("", s); }

}  // namespace kelvor
