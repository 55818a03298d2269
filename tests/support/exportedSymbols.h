// What a shared library of ours exports, as nm reads it: for tests that
// keep the export list to the interface's names.
#pragma once

#include <set>
#include <string>

// The members of a class that the library holding pInLibrary exports
// (demangled names without their parameters); empty when nm cannot read it.
std::set<std::string> exportedMembers(const void* pInLibrary, const std::string& sClass);
