#pragma once
// The current user as the owner of files: the owner-only security descriptor and the check of a
// file's owner.

#include <windows.h>

#include "platform/system-error.h"

namespace campus::platform {

// Whether the open file's owner is this process's user, or the owner its new files get (the
// Administrators group in an elevated process).
bool ownedByThisUser(HANDLE h);

// A security descriptor whose protected DACL grants the current user, and nobody else, full
// control; with inherit set, files and folders made inside inherit the same single entry. This
// is the Windows form of mode 0700 / 0600: without it a new folder takes its parent's ACL.
class ownerOnly {
 public:
  static const ownerOnly& forFolders();
  static const ownerOnly& forFiles();
  ~ownerOnly();
  ownerOnly(const ownerOnly&) = delete;
  ownerOnly& operator=(const ownerOnly&) = delete;

  // Attributes for CreateFileW / CreateDirectoryW, or the error that kept them from being made.
  sysResult<SECURITY_ATTRIBUTES> attributes() const;

 private:
  explicit ownerOnly(bool inherit);

  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  systemError error_;
};

// Gives the open file (opened with WRITE_DAC) the protected DACL that a user's profile folder
// gives its files: full control for the user, SYSTEM and the Administrators group, nobody else.
// A saved download gets it, so that backup, the search indexer and an administrator reach the
// user's own result as they reach the rest of the profile.
sysOutcome grantAsProfile(HANDLE h);

}  // namespace campus::platform
