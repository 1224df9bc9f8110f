#pragma once
// Whether other users can change what is written into a folder. In a folder another user owns,
// or may write and that is not sticky, that user can swap a folder on the way for a link into
// this user's home, or replace a file at any time: no way of writing is safe there.
#include "ks/desktop/update/error.hpp"

#include <filesystem>

namespace ks::desktop::update {

// Nothing when every folder on the way to `folder` (an absolute path), as the system finds it,
// belongs to this process's user or to root, and each one that other users may write is sticky;
// `folder` itself, when it exists, no other user may write even so. Other users may write a
// folder writable by all, or by a group with a member other than this user and root (a member
// listed in the group, or one whose own group it is), or by another user or such a group that
// its access control list names. A link on the way counts as the folder it leads to and must
// itself belong to this user or to root. The way ends at the first name that does not exist:
// the folders the installer makes there take the default access control list of the folder
// above, which must let no other user write them either. A name on the way that is no folder is
// refused, naming its owner when that is another user.
// Otherwise the error names the folder or link, its owner, and who can change it. Where the
// installer would need getfacl to read a folder's list and PATH has none, the error says so.
// The installer in the .run applies the same rule in scripts/package-install.sh: a change to one
// belongs in the other.
// Reads the user and group databases; call it from one thread at a time.
[[nodiscard]] Result<void> no_other_user_can_change(const std::filesystem::path& folder);

} // namespace ks::desktop::update
