// LD.txt: the leading numbers of each line as one row, every row of one length; lookups in what
// was read.
#include "context/failure.hpp"
#include "context/readers.hpp"
#include "fuzz/schedule_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  try {
    const Eigen::MatrixXd table = kelvor::readLightSchedule(asFile(asText(data, size), "LD.txt"));
    require(static_cast<std::size_t>(table.size()) <= size, "no more numbers than bytes");
    checkLookups(table);
  } catch (const kelvor::Failure& f) {
    require(std::string_view(f.what()).find("LD.txt\" line ") != std::string_view::npos, "the failure names the line");
  }
  return 0;
}
