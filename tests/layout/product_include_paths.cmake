# Fails when an include directory of a product target (the program's library and binary, the
# solver library) is, or lies above or inside, a folder of test-only code: then product code
# could include a test helper. cmake -DLIST=<file> -DTEST_ONLY=<folder;...> -P this file, where
# LIST holds one "target<TAB>directory" per line.
cmake_minimum_required(VERSION 3.20)

file(STRINGS "${LIST}" entries)
if(NOT entries)
  message(FATAL_ERROR "no include directories listed in ${LIST}")
endif()
set(faults "")
foreach(entry IN LISTS entries)
  string(REPLACE "\t" ";" fields "${entry}")
  list(GET fields 0 target)
  list(GET fields 1 dir)
  file(REAL_PATH "${dir}" dir)
  foreach(folder IN LISTS TEST_ONLY)
    file(REAL_PATH "${folder}" folder)
    string(FIND "${folder}/" "${dir}/" above)
    string(FIND "${dir}/" "${folder}/" inside)
    if(above EQUAL 0 OR inside EQUAL 0)
      string(APPEND faults "\n  ${target}: ${dir} reaches ${folder}")
    endif()
  endforeach()
  message(STATUS "${target}: ${dir}")
endforeach()
if(faults)
  message(FATAL_ERROR "test-only code on the include path of the product:${faults}")
endif()
