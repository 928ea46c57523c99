// Writes the model's names as JSON: the 83 states and the 46 parameters in vector order,
// and for each of the 251 output codes what it records. The build runs it to lay names.json
// beside the program, so front ends take the names from the model's own tables.
//
//   kelvor_names [FILE]     (standard output without FILE)
#include "model/layout.hpp"
#include "model/output_codes.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace kelvor::model;

std::string quoted(std::string_view text) {
  std::string q = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

template <typename Names>
void writeNameList(std::ostream& out, const Names& names) {
  out << "[";
  for (std::size_t i = 0; i < names.size(); ++i) out << (i ? ", " : "") << quoted(names[i]);
  out << "]";
}

void writeOutputCodes(std::ostream& out) {
  out << "[\n";
  for (int code = 1; code <= numOutputCodes; ++code) {
    const OutputCodeInfo info = outputCodeInfo(code);
    out << "    {\"code\": " << code << ", \"quantity\": " << quoted(info.quantity)
        << ", \"group\": " << quoted(info.group) << ", \"state\": ";
    if (info.state >= 0) out << quoted(stateNames[static_cast<std::size_t>(info.state)]);
    else out << "null";
    out << "}" << (code < numOutputCodes ? "," : "") << "\n";
  }
  out << "  ]";
}

void writeDerived(std::ostream& out) {
  out << "{";
  for (std::size_t i = 0; i < derivedQuantities.size(); ++i) {
    out << (i ? ", " : "") << quoted(derivedQuantities[i].name) << ": "
        << quoted(derivedQuantities[i].definition);
  }
  out << "}";
}

std::string namesJson() {
  std::ostringstream out;
  out << "{\n  \"model\": \"kelvor_03\",\n  \"states\": ";
  writeNameList(out, stateNames);
  out << ",\n  \"params\": ";
  writeNameList(out, paramNames);
  out << ",\n  \"derived\": ";
  writeDerived(out);
  out << ",\n  \"light\": \"LD_VAL(1)\",\n  \"outputs\": ";
  writeOutputCodes(out);
  out << "\n}\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: kelvor_names [FILE]\n";
    return 2;
  }
  const std::string json = namesJson();
  if (argc == 1) {
    std::cout << json;
    return std::cout ? 0 : 1;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << json;
  file.close();
  if (!file) {
    std::cerr << "kelvor_names: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
