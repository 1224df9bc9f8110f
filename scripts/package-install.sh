#!/bin/sh
# The installer inside Kestrune's .run package: installs the program, its menu entry and its
# icon for the current user (default prefix ~/.local). Runs from the unpacked package folder.
#   install.sh [--prefix DIR]
set -eu
# makeself runs this with umask 077; a shared prefix must stay enterable by its other users.
umask 022

prefix="${HOME}/.local"
while [ $# -gt 0 ]; do
    case "$1" in
        --prefix)
            [ $# -ge 2 ] || { echo "install.sh: --prefix needs a folder" >&2; exit 2; }
            prefix="$2"; shift 2 ;;
        --prefix=*) prefix="${1#--prefix=}"; shift ;;
        *) printf '%s\n' "install.sh: unknown argument: $1" >&2; exit 2 ;;
    esac
done
# An empty prefix would name the system's own /bin. This runs in the folder makeself unpacked
# into and removes afterwards, so a relative prefix is taken from the folder the .run was
# started in, which makeself's header exports as USER_PWD.
case "$prefix" in
    "") echo "install.sh: the prefix is empty" >&2; exit 2 ;;
    # A shell replaces a ~ only at the start of a word, so --prefix=~/apps comes here as it was
    # typed, and would make a folder named ~. Another user's home is not the person's to write.
    "~" | "~/"*) printf '%s\n' "install.sh: the prefix $prefix begins with ~, which the shell did not replace by the home folder: write the home folder out, as in --prefix \"\$HOME/apps\"" >&2
          exit 2 ;;
    "~"*) printf '%s\n' "install.sh: the prefix $prefix begins with ${prefix%%/*}, which the shell did not replace by a home folder: write the folder out in full, from its leading /" >&2
          exit 2 ;;
    /*) ;;
    *)
        case "${USER_PWD:-}" in
            /*) prefix="${USER_PWD%/}/$prefix" ;;
            *) printf '%s\n' "install.sh: the relative prefix $prefix cannot be placed: the folder the installer was started in is not known" >&2
               exit 2 ;;
        esac ;;
esac
# The prefix as one absolute path, taken apart as text: no "." or empty names, and ".." takes
# back the name before it (".." of the root is the root). mkdir would otherwise make a folder
# named before a "..", and the record would name the installation only while that folder stays.
# The dot after it keeps a trailing newline of the last name from the command substitution.
prefix="$(LC_ALL=C PREFIX="$prefix" awk 'BEGIN {
    count = split(ENVIRON["PREFIX"], names, "/")
    depth = 0
    for (i = 1; i <= count; i++) {
        if (names[i] == "" || names[i] == ".") continue
        if (names[i] == "..") { if (depth > 0) depth--; continue }
        kept[++depth] = names[i]
    }
    for (i = 1; i <= depth; i++) path = path "/" kept[i]
    printf "%s.", (depth ? path : "/")
}')"
prefix="${prefix%.}"

bin="$prefix/bin"
# The entry's Exec value naming "$bin/kestrune". Each argument goes in double quotes, with " ` $
# and backslash escaped by a backslash and % doubled; then the whole value takes a string value's
# escapes (backslash doubled, newline, tab and return as \n \t \r), which a reader undoes first.
# No other control character can be written in an entry, so such a prefix is refused up front.
# Debian 12's GLib looks for the entry's program before it turns %% back into %, so it finds no
# program whose path holds a %: such a path is handed to sh, which starts it as its $0 (env
# would take a path holding = for a variable).
exec_value="$(LC_ALL=C EXEC="$bin/kestrune" awk '
function quote(text,    i, c, out) {
    out = "\""
    for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "\"" || c == "`" || c == "$" || c == "\\") out = out "\\" c
        else if (c == "%") out = out "%%"
        else out = out c
    }
    return out "\""
}
BEGIN {
    for (k = 1; k < 32; k++) controls = controls sprintf("%c", k)
    controls = controls "\177"
    path = ENVIRON["EXEC"]
    quoted = quote(path)
    if (index(path, "%")) quoted = "sh -c " quote("exec \"$0\"") " " quoted
    for (i = 1; i <= length(quoted); i++) {
        c = substr(quoted, i, 1)
        if (c == "\\") value = value "\\\\"
        else if (c == "\n") value = value "\\n"
        else if (c == "\t") value = value "\\t"
        else if (c == "\r") value = value "\\r"
        else if (index(controls, c)) exit 1
        else value = value c
    }
    print value
}')" || { echo "install.sh: the prefix holds a control character no desktop entry can name" >&2; exit 2; }
apps="$prefix/share/applications"
icons="$prefix/share/icons/hicolor/256x256/apps"
entry="app.kestrune.desktop.desktop"

# The folders it writes into must be ones no other user can change: in a folder another user
# owns, or may write and that is not sticky, that user can swap a folder for a link into the
# person's home, or replace the program at any time, and no way of writing is safe there. In the
# folders that hold its files, even sticky ones, another user could put a name first, or leave a
# pipe that a reader waits on for ever: those are writable by no one but the person. Root can
# change anything anyway, so root's folders count as the person's.
# The app's start check applies the same rule to its installation, in
# ks-desktop/src/update/folder_owners.cpp: a change to one belongs in the other.
me="$(id -u)"
fail() {
    printf 'install.sh: %s\n' "$1" >&2
    exit 1
}
changeable() {
    fail "$1. Install where only you can write, for example with --prefix \"\$HOME/.local\""
}
# named KIND ID NAME: a user or group as stat names it, which says UNKNOWN for an id without a
# name.
named() {
    if [ "$3" = UNKNOWN ]; then printf '%s %s' "$1" "$2"; else printf '%s (%s %s)' "$3" "$1" "$2"; fi
}
# looked_up DATABASE KIND ID: a user or group that only an id names, as named names it.
looked_up() {
    found="$(getent "$1" "$3" | cut -d: -f1)"
    named "$2" "$3" "${found:-UNKNOWN}"
}
# Whether a user other than the person and root belongs to the group GID: listed as its member,
# or with it as their own group. Debian gives each user a group of their own (and umask 002),
# so a folder writable by such a group is the person's alone.
group_has_others() {
    members="$(getent group "$1" | cut -d: -f4)" || members=""
    getent passwd | LC_ALL=C awk -F: -v gid="$1" -v me="$me" -v members="$members" '
        { uid[$1] = $3 }
        $4 == gid && $3 != me && $3 != 0 { found = 1 }
        END {
            count = split(members, names, ",")
            for (i = 1; i <= count; i++)
                if (!(names[i] in uid) || (uid[names[i]] != me && uid[names[i]] != 0)) found = 1
            exit !found
        }'
}
# listed LIST GID: who besides its owner may write by the access control list LIST, as getfacl
# -cpn writes it, a line each: "all" by its others' entry, "group GID" by its own group's entry,
# "user UID" (not the person or root) and "acl-group GID". Every entry but the owner's and the
# others' is bounded by the list's mask.
listed() {
    printf '%s\n' "$1" | LC_ALL=C awk -F: -v me="$me" -v gid="$2" '
        { tag[NR] = $1; id[NR] = $2; may[NR] = substr($3, 2, 1) == "w" }
        $1 == "mask" { masked = !may[NR] }
        END {
            for (i = 1; i <= NR; i++) if (tag[i] == "other" && may[i]) print "all"
            if (masked) exit
            for (i = 1; i <= NR; i++) {
                if (!may[i]) continue
                if (tag[i] == "user" && id[i] != "" && id[i] != me && id[i] != 0) print "user " id[i]
                else if (tag[i] == "group") print (id[i] == "" ? "group " gid : "acl-group " id[i])
            }
        }'
}
# acl KIND FOLDER: the access list (KIND -a) or the default list (-d) of FOLDER, empty when ls
# shows it has none of either.
acl() {
    listing="$(LC_ALL=C ls -ld -- "$2")" || fail "$2 cannot be read"
    case "${listing%% *}" in
        *+) ;;
        *) return 0 ;;
    esac
    command -v getfacl >/dev/null 2>&1 ||
        fail "the folder $2 has an access control list, which the installer reads with getfacl: install it (Debian's package acl) and install again"
    getfacl "$1" -cpn -- "$2" || fail "the access control list of $2 cannot be read"
}
# writers FOLDER MODE GID: who besides its owner may write FOLDER, as listed names them. With an
# access control list, the mode's group bits are the list's mask, and what the folder's own group
# may do is in the list's own entry.
writers() {
    list="$(acl -a "$1")" || exit 1
    if [ -n "$list" ]; then
        listed "$list" "$3"
        return 0
    fi
    if [ $(($2 & 2)) -ne 0 ]; then echo all; fi
    if [ $(($2 & 16)) -ne 0 ]; then echo "group $3"; fi
}
# refuse WHAT OWNER BY LISTED TAIL: refuses the folder WHAT of OWNER when a writer on the input, as
# listed names them, is another user or a group with another member. BY says how every user or the
# folder's own group may write, LISTED how a user or group its list names may.
refuse() {
    while read -r kind id; do
        case "$kind" in
            all) changeable "every user may write $1, of $2$3$5: any of them can change what is written there" ;;
            group) if group_has_others "$id"; then
                       changeable "the group $(looked_up group gid "$id") may write $1, of $2$3$5: its other members can change what is written there"
                   fi ;;
            acl-group) if group_has_others "$id"; then
                           changeable "the group $(looked_up group gid "$id") may write $1, of $2$4$5: its other members can change what is written there"
                       fi ;;
            user) changeable "$(looked_up passwd uid "$id"), another user, may write $1, of $2$4$5: that user can change what is written there" ;;
        esac
    done
}
# check_entry KIND PATH: a link or folder on the way is the person's or root's, and a folder
# that other users may write is sticky, so that none of them can rename or remove what the
# person made in it. A folder of KIND "final" holds the installer's files, and no one else may
# write it at all.
check_entry() {
    info="$(LC_ALL=C stat -c '%u %g %f %U' -- "$2")" || fail "$2 cannot be read"
    read -r uid gid mode owner <<INFO
$info
INFO
    owner="$(named uid "$uid" "$owner")"
    if [ "$uid" != "$me" ] && [ "$uid" != 0 ]; then
        if [ "$1" = link ]; then
            changeable "the link $2 belongs to $owner, another user, who can lead it elsewhere"
        fi
        changeable "the folder $2 belongs to $owner, another user, who can change what is written there"
    fi
    mode=$((0x$mode))
    if [ "$1" = link ]; then return 0; fi
    if [ "$1" = final ]; then
        tail=", where the installer puts its files"
    elif [ $((mode & 512)) -ne 0 ]; then
        return 0
    else
        tail=", and it is not sticky"
    fi
    list="$(writers "$2" "$mode" "$gid")" || exit 1
    refuse "the folder $2" "$owner" "" ", by its access control list" "$tail" <<LIST
$list
LIST
}
# check_inherited FOLDER: a folder that mkdir makes in FOLDER takes FOLDER's default access control
# list for its own (the umask and mkdir's mode bound none of it), and for its own default list:
# one that would let another user write it is refused before anything is made. Its group is
# FOLDER's when FOLDER is setgid, else the person's.
check_inherited() {
    list="$(acl -d "$1")" || exit 1
    if [ -z "$list" ]; then return 0; fi
    info="$(LC_ALL=C stat -c '%f %g %u %U' -- "$1")" || fail "$1 cannot be read"
    read -r mode gid uid owner <<INFO
$info
INFO
    if [ $((0x$mode & 1024)) -eq 0 ]; then gid="$(id -g)"; fi
    list="$(listed "$list" "$gid")"
    refuse "the folders made in $1" "$(named uid "$uid" "$owner")" ", by its default access control list" \
        ", by its default access control list" "" <<LIST
$list
LIST
}
# make_folder PATH: makes the folder PATH in a folder just checked. mkdir makes no folder through
# a link, and fails on a name that another user put there first; what it made is checked again
# as the person's own. Each folder made is kept in made_N, for a refusal to take away again.
folders_made=0
make_folder() {
    if ! error="$(mkdir -- "$1" 2>&1)"; then
        if [ -e "$1" ] || [ -L "$1" ]; then
            info="$(LC_ALL=C stat -c '%u %U' -- "$1")" || fail "$1 cannot be read"
            read -r uid owner <<INFO
$info
INFO
            if [ "$uid" != "$me" ]; then
                changeable "$1 was put there by $(named uid "$uid" "$owner"), another user, before the installer could make it"
            fi
        fi
        fail "$1 cannot be made: ${error##*: }"
    fi
    folders_made=$((folders_made + 1))
    eval "made_$folders_made=\$1"
    if [ -L "$1" ] || [ ! -d "$1" ] || [ "$(LC_ALL=C stat -c %u -- "$1")" != "$me" ]; then
        changeable "$1 is no longer the folder the installer made"
    fi
    check_entry final "$1"
}
# check_way FOLDER [make]: every folder on the way to FOLDER, as the system finds it: a link
# counts as the folder it leads to, and must itself be the person's or root's. The way ends at
# the first name that does not exist yet, where what mkdir would make is checked first; with
# "make", the installer makes it and the rest there, one at a time. FOLDER itself, once reached,
# is a final one.
check_way() {
    rest="${1#/}" at="" links=0
    check_entry folder /
    while [ -n "$rest" ]; do
        case "$rest" in
            */*) name="${rest%%/*}" rest="${rest#*/}" ;;
            *) name="$rest" rest="" ;;
        esac
        case "$name" in
            "" | .) continue ;;
            ..) at="${at%/*}"; continue ;;
        esac
        next="$at/$name"
        if [ -L "$next" ]; then
            links=$((links + 1))
            [ "$links" -le 40 ] || fail "the way to $1 passes more than 40 links"
            check_entry link "$next"
            # The dot keeps a trailing newline of the target from the command substitution.
            target="$(readlink -- "$next" && echo .)" || fail "the link $next cannot be read"
            target="${target%?.}"
            case "$target" in
                /*) at="" rest="$target/$rest" ;;
                *) rest="$target/$rest" ;;
            esac
        elif [ -d "$next" ]; then
            check_entry folder "$next"
            at="$next"
        elif [ -e "$next" ]; then
            # Another user's entry is named: in a sticky folder only they can move it away.
            info="$(LC_ALL=C stat -c '%u %U' -- "$next")" || fail "$next cannot be read"
            read -r uid owner <<INFO
$info
INFO
            if [ "$uid" != "$me" ]; then
                changeable "$next belongs to $(named uid "$uid" "$owner"), another user, and is not a folder, where the installer needs one"
            fi
            fail "$next is not a folder, where the installer needs one: move it away and install again"
        else
            check_inherited "${at:-/}"
            [ $# -gt 1 ] || return 0
            make_folder "$next"
            at="$next"
        fi
    done
    check_entry final "${at:-/}"
}
# check_name FOLDER NAME: a file can be renamed over NAME: it is no folder, nor, in a sticky
# folder of another user's, another user's entry.
check_name() {
    if [ -d "$1/$2" ] && [ ! -L "$1/$2" ]; then
        fail "$1/$2 is a folder, where the installer puts a file: move it away and install again"
    fi
    if [ "$me" = 0 ] || [ ! -k "$1" ] || { [ ! -e "$1/$2" ] && [ ! -L "$1/$2" ]; }; then return 0; fi
    info="$(LC_ALL=C stat -L -c %u -- "$1") $(LC_ALL=C stat -c '%u %U' -- "$1/$2")" || fail "$1/$2 cannot be read"
    read -r folder_uid uid owner <<INFO
$info
INFO
    if [ "$folder_uid" != "$me" ] && [ "$uid" != "$me" ]; then
        fail "$1/$2 belongs to $(named uid "$uid" "$owner"), another user, in a sticky folder, where only its owner may replace it"
    fi
}
# All the installer can know before it writes: a refusal leaves the installation as it was.
check_all() {
    for folder in "$bin" "$apps" "$icons"; do check_way "$folder"; done
    check_name "$bin" kestrune
    check_name "$bin" .kestrune.prefix
    check_name "$apps" "$entry"
    if [ -f share/icons/kestrune.png ]; then check_name "$icons" kestrune.png; fi
}

# The new file being made, for the clean-up: a step that fails ends the installer, and its new
# file is not left beside the old one. Nothing else is removed. The files already renamed into
# place, and the one being written, say what a step that fails leaves: part new, part old.
made="" written="" writing=""
# said_as LIST: the names of LIST, separated by |, as a sentence joins them.
said_as() {
    printf '%s' "$1" | LC_ALL=C awk -F'|' '{
        for (i = 1; i <= NF; i++) out = out (i == 1 ? "" : i == NF ? " and " : ", ") $i
        printf "%s", out
    }'
}
stopped() {
    files="the program|its prefix record"
    if [ -f share/icons/kestrune.png ]; then files="$files|the icon"; fi
    files="$files|the menu entry"
    old="${files#"$written"}"
    old="${old#|}"
    case "$written" in
        "") new="nothing is new" ;;
        *"|"*) new="$(said_as "$written") are new" ;;
        *) new="$written is new" ;;
    esac
    case "$old" in
        *"|"*) old="$(said_as "$old") are as they were" ;;
        *) old="$old is as it was" ;;
    esac
    printf '%s\n' "install.sh: the installation stopped at $writing: $new, $old. Install again to complete it" >&2
}
# A refusal takes the folders it made away again, deepest first: rmdir leaves one that is not
# empty.
trap 'status=$?
if [ -n "$made" ]; then rm -f -- "$made"; fi
if [ "$status" -ne 0 ] && [ -z "$written$writing" ]; then
    while [ "$folders_made" -gt 0 ]; do
        eval "rmdir -- \"\$made_$folders_made\"" 2>/dev/null || true
        folders_made=$((folders_made - 1))
    done
fi
if [ "$status" -ne 0 ] && [ -n "$writing" ]; then stopped; fi' EXIT
# place WHAT FOLDER NAME MODE COMMAND...: COMMAND's output becomes FOLDER/NAME. No fixed name is
# written, only a new file that mktemp makes in FOLDER under a name that did not exist, renamed
# over NAME. The rename replaces a link or any other file without following it.
place() {
    writing="$1" folder="$2" name="$3" mode="$4"
    shift 4
    made="$(mktemp "$folder/.$name.XXXXXXXXXX")"
    "$@" > "$made"
    chmod "$mode" "$made"
    mv -f -T "$made" "$folder/$name"
    made="" written="${written:+$written|}$writing"
}
check_all
for folder in "$bin" "$apps" "$icons"; do check_way "$folder" make; done

# The new program replaces the old one by a rename, so a running copy keeps its file.
place "the program" "$bin" kestrune 0755 cat bin/kestrune
# The prefix it was installed under, beside the program, for the program's updates: its own
# path may lead elsewhere (a bin folder that is a link into another folder).
place "its prefix record" "$bin" .kestrune.prefix 0644 printf '%s\n' "$prefix"
if [ -f share/icons/kestrune.png ]; then
    place "the icon" "$icons" kestrune.png 0644 cat share/icons/kestrune.png
fi

# The package's desktop entry, started from where the program now is.
place "the menu entry" "$apps" "$entry" 0644 env EXEC="$exec_value" \
    awk '/^Exec=/ { print "Exec=" ENVIRON["EXEC"]; next } { print }' "share/applications/$entry"
writing=""

# The menu folder is the person's own, so nothing in it can hold the cache's maker for long;
# still, a desktop database is a convenience that no install waits on.
if command -v update-desktop-database >/dev/null 2>&1; then
    timeout 30 update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
printf 'Kestrune installed in %s\n' "$prefix"
