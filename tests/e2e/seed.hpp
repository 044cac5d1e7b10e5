#pragma once
// A small project file with known records, written through the models layer.
#include <string>

namespace e2e {

// Creates (or extends) the project file at path with the fixture records of the tests.
void SeedProject(const std::string& path);

}  // namespace e2e
