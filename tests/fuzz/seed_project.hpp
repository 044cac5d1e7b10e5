#pragma once
// A small project for the harnesses: a few records of every kind, written into a new file.
#include <string>

namespace fuzz {

// The snapshot JSON of the seed project.
const char* SeedProjectJSON();
// Creates the project file at path (schema, repairs, views) and stores the seed records.
void SeedProject(const std::string& path);

// "ok" when SQLite's integrity check of the file passes, else the check's first line.
std::string IntegrityCheck(const std::string& path);

}  // namespace fuzz
