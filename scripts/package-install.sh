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
        *) echo "install.sh: unknown argument: $1" >&2; exit 2 ;;
    esac
done
# An empty prefix would name the system's own /bin. This runs in the folder makeself unpacked
# into and removes afterwards, so a relative prefix is taken from the folder the .run was
# started in, which makeself's header exports as USER_PWD.
case "$prefix" in
    "") echo "install.sh: the prefix is empty" >&2; exit 2 ;;
    # A shell replaces a ~ only at the start of a word, so --prefix=~/apps comes here as it was
    # typed, and would make a folder named ~.
    "~"*) echo "install.sh: the prefix $prefix begins with ~, which the shell did not replace by the home folder: write the home folder out, as in --prefix \"\$HOME/apps\"" >&2
          exit 2 ;;
    /*) ;;
    *)
        case "${USER_PWD:-}" in
            /*) prefix="${USER_PWD%/}/$prefix" ;;
            *) echo "install.sh: the relative prefix $prefix cannot be placed: the folder the installer was started in is not known" >&2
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
# The new file being made, for the clean-up: a step that fails ends the installer, and its new
# file is not left beside the old one. Nothing else is removed.
made=""
trap 'if [ -n "$made" ]; then rm -f -- "$made"; fi' EXIT
# place FOLDER NAME MODE COMMAND...: COMMAND's output becomes FOLDER/NAME. The prefix may be
# shared, its folders writable by all, so no fixed name is written: another user could leave a
# link there first. The output goes into a new file that mktemp makes in FOLDER under a name
# that did not exist, and that file is renamed over NAME. The rename replaces a link or any other
# file without following it, but not a folder, which the installer does not write into.
place() {
    folder="$1" name="$2" mode="$3"
    shift 3
    made="$(mktemp "$folder/.$name.XXXXXXXXXX")"
    "$@" > "$made"
    chmod "$mode" "$made"
    if ! mv -f -T "$made" "$folder/$name"; then
        if [ -d "$folder/$name" ] && [ ! -L "$folder/$name" ]; then
            echo "install.sh: $folder/$name is a folder, where the installer puts a file: move it away and install again" >&2
        fi
        exit 1
    fi
    made=""
}
mkdir -p "$bin" "$apps" "$icons"

# The new program replaces the old one by a rename, so a running copy keeps its file.
place "$bin" kestrune 0755 cat bin/kestrune
# The prefix it was installed under, beside the program, for the program's updates: its own
# path may lead elsewhere (a bin folder that is a link into another folder).
place "$bin" .kestrune.prefix 0644 printf '%s\n' "$prefix"
if [ -f share/icons/kestrune.png ]; then
    place "$icons" kestrune.png 0644 cat share/icons/kestrune.png
fi

# The package's desktop entry, started from where the program now is.
place "$apps" app.kestrune.desktop.desktop 0644 env EXEC="$exec_value" \
    awk '/^Exec=/ { print "Exec=" ENVIRON["EXEC"]; next } { print }' share/applications/app.kestrune.desktop.desktop

if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
echo "Kestrune installed in $prefix"
