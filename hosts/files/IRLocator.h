// Finding an impulse-response file again: its content fingerprint, and a
// search by fingerprint and name through the folders a moved or shared
// session may hold it in. Only reads files; never creates, moves or deletes
// one. Non-real-time threads.
#pragma once

#include <string>
#include <vector>

namespace cathedrix_lv2 {

// "FRAMESxCHANNELS:HASH" of the file's samples (as 32-bit floats, 64-bit
// FNV-1a in hex), so a copy or a lossless conversion has the same
// fingerprint; "" when the file cannot be read.
std::string fingerprintOf(const std::string& path);

// The last component of a path.
std::string baseName(const std::string& path);
// The folder of a path ("" for a bare name).
std::string folderOf(const std::string& path);

// The user's IR folder: $XDG_DATA_HOME/cathedrix/impulses, or
// ~/.local/share/cathedrix/impulses.
std::string userImpulseFolder();

bool isRegularFile(const std::string& path);

// Looks through `folders` (and their sub-folders, a few levels down) for the
// file: one with the same fingerprint and name first, then the same
// fingerprint under any name, then (only when no fingerprint is known) the
// same name. "" when none is found.
std::string findIR(const std::vector<std::string>& folders, const std::string& name, const std::string& fingerprint);

}  // namespace cathedrix_lv2
