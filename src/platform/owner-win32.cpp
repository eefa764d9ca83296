/*
 * Reads the SIDs in the process token and uses them in two ways: to compare them with an open
 * file's owner, and to write the SDDL text from which protected DACLs are built. Both the
 * ownerOnly constructor and grantAsProfile take the user's SID as text from userSid. An ownerOnly
 * object is built on first use, one for folders and one for files, and keeps its error for later
 * callers; grantAsProfile builds a descriptor for each call and frees it.
 */
#include "platform/owner-win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/handle-win32.h"
#include "platform/system-error-win32.h"

namespace campus::platform {

namespace {

// The process token's TOKEN_USER or TOKEN_OWNER record (which holds the SID it points to).
sysResult<std::vector<unsigned char>> tokenRecord(TOKEN_INFORMATION_CLASS which) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return lastError();
  handleOwner token(raw);
  DWORD size = 0;
  // This call has no buffer and only asks for the size, which varies with the SID's length; its
  // failure is expected, and only a size still zero counts as an error.
  GetTokenInformation(token.value, which, nullptr, 0, &size);
  if (size == 0)
    return lastError();
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.value, which, buffer.data(), size, &size))
    return lastError();
  return buffer;
}

sysResult<std::wstring> userSid() {
  auto buffer = tokenRecord(TokenUser);
  if (!buffer)
    return buffer.error();
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.value().data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text))
    return lastError();
  std::wstring out(text);
  LocalFree(text);
  return out;
}

}  // namespace

bool ownedByThisUser(HANDLE h) {
  // Both records are read once per process and kept, failures too; a record that could not be read
  // matches no file.
  static const auto user = tokenRecord(TokenUser);
  static const auto owner = tokenRecord(TokenOwner);
  PSID fileOwner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &fileOwner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool same = false;
  if (fileOwner != nullptr && user)
    same = EqualSid(fileOwner, reinterpret_cast<const TOKEN_USER*>(user.value().data())->User.Sid);
  if (fileOwner != nullptr && owner && !same)
    same = EqualSid(fileOwner, reinterpret_cast<const TOKEN_OWNER*>(owner.value().data())->Owner);
  // fileOwner points into this descriptor, so it is freed only after both comparisons.
  LocalFree(descriptor);
  return same;
}

const ownerOnly& ownerOnly::forFolders() {
  static const ownerOnly value(true);
  return value;
}

const ownerOnly& ownerOnly::forFiles() {
  static const ownerOnly value(false);
  return value;
}

ownerOnly::~ownerOnly() {
  if (descriptor_ != nullptr)
    LocalFree(descriptor_);
}

sysResult<SECURITY_ATTRIBUTES> ownerOnly::attributes() const {
  if (descriptor_ == nullptr)
    return error_;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  // Borrowed, not copied: the ownerOnly object must outlive every use of the result.
  sa.lpSecurityDescriptor = descriptor_;
  sa.bInheritHandle = FALSE;
  return sa;
}

ownerOnly::ownerOnly(bool inherit) {
  auto sid = userSid();
  if (!sid) {
    error_ = sid.error();
    return;
  }
  // Folders get D:P(A;OICI;FA;;;SID), files D:P(A;;FA;;;SID); P keeps the parent's entries out.
  std::wstring sddl =
      L"D:P(A;" + std::wstring(inherit ? L"OICI" : L"") + L";FA;;;" + sid.value() + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor_, nullptr)) {
    descriptor_ = nullptr;
    error_ = lastError();
  }
}

sysOutcome grantAsProfile(HANDLE h) {
  auto sid = userSid();
  if (!sid)
    return sid.error();
  const std::wstring sddl = L"D:P(A;;FA;;;" + sid.value() + L")(A;;FA;;;SY)(A;;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return lastError();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  DWORD code = ERROR_INVALID_SECURITY_DESCR;
  if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present)
    code = SetSecurityInfo(h, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, dacl, nullptr);
  // dacl points into the descriptor, which therefore has to last until SetSecurityInfo has
  // returned.
  LocalFree(descriptor);
  if (code != ERROR_SUCCESS)
    return errorOf(code);
  return {};
}

}  // namespace campus::platform
