// Temp.txt: a stream of numbers taken in pairs; text or an odd count fails naming the file;
// lookups in what was read.
#include "context/failure.hpp"
#include "context/readers.hpp"
#include "fuzz/schedule_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  try {
    const Eigen::MatrixXd table = kelvor::readTemperatureSchedule(asFile(asText(data, size), "Temp.txt"));
    require(table.cols() == 2, "rows of time and temperature");
    checkLookups(table);
  } catch (const kelvor::Failure& f) {
    require(std::string_view(f.what()).find("Temp.txt\"") != std::string_view::npos, "the failure names the file");
  }
  return 0;
}
