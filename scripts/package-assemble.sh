#!/usr/bin/env bash
# Makes Kestrune's two installer packages around a built executable:
#   <output>/kestrune_<version>_<arch>.deb   the system package (apt-get install ./….deb)
#   <output>/kestrune-<version>-<arch>.run   the per-user self-extracting installer
# Both hold the stripped executable, marked with its bundle type, the desktop entry and the icon.
#   scripts/package-assemble.sh <executable> <output-folder>
# scripts/package builds the executable and calls this; the tests call it on the test build's.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 <executable> <output-folder>" >&2; exit 2; }
root="$(cd "$(dirname "$0")/.." && pwd)"
executable="$1"
out="$2"
data="$root/ks-desktop/packaging"
# Every folder and file of the packages is for every user of the machine to read.
umask 022

version="$(sed -n 's/^inline constexpr std::string_view version = "\(.*\)";/\1/p' "$root/ks-desktop/include/ks/desktop/config/config.hpp")"
[ -n "$version" ] || { echo "package: the version cannot be read" >&2; exit 1; }
changelog_version="$(sed -n '1s/^kestrune (\([^)]*\)).*/\1/p' "$data/changelog")"
[ "$changelog_version" = "$version" ] || {
  echo "package: the changelog's latest entry is $changelog_version, the program's version $version" >&2; exit 1; }
arch="$(dpkg --print-architecture)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# The executable carries a 27-character mark whose last three letters name its bundle type.
mark="KESTRUNE_BUNDLE_TYPE_MARK_X"
marked() { # marked <kind> <destination>
  strip --strip-all -o "$2" "$executable"
  [ "$(grep -c -a "$mark" "$2")" = 1 ] || { echo "package: the bundle mark is not found once" >&2; exit 1; }
  MARK="$mark" KIND="$1" perl -0777 -pi -e 's/\Q$ENV{MARK}\E/"KESTRUNE_BUNDLE_TYPE_MA_".$ENV{KIND}/e' "$2"
  chmod 0755 "$2"
}
entry="app.kestrune.desktop.desktop"

# --- .deb --------------------------------------------------------------------------------
deb="$work/deb"
doc="$deb/usr/share/doc/kestrune"
mkdir -p "$deb/DEBIAN" "$deb/usr/bin" "$deb/usr/share/applications" "$deb/usr/share/icons/hicolor/256x256/apps" \
         "$deb/usr/share/man/man1" "$doc"
marked DEB "$deb/usr/bin/kestrune"
install -m 0644 "$root/icons/icon.png" "$deb/usr/share/icons/hicolor/256x256/apps/kestrune.png"
install -m 0644 "$data/$entry" "$deb/usr/share/applications/$entry"
install -m 0644 "$data/copyright" "$doc/copyright"
gzip -9n < "$data/changelog" > "$doc/changelog.gz"
gzip -9n < "$data/kestrune.1" > "$deb/usr/share/man/man1/kestrune.1.gz"
chmod 0644 "$doc/changelog.gz" "$deb/usr/share/man/man1/kestrune.1.gz"
# The libraries the executable links, as package dependencies.
mkdir -p "$work/shlibs/debian"
printf 'Source: kestrune\n\nPackage: kestrune\nArchitecture: any\n' > "$work/shlibs/debian/control"
depends="$(cd "$work/shlibs" && dpkg-shlibdeps -O "$deb/usr/bin/kestrune" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps gave no dependencies" >&2; exit 1; }
# libcurl is opened at run time, so dpkg-shlibdeps cannot see it; 7.85 has every option the
# client sets and a start that is safe beside other threads.
depends="$depends, libcurl4 (>= 7.85.0)"
# An update is installed at exit through pkexec: without it every exit fails to start the
# installer and the update is downloaded again. Debian 12 ships pkexec as a package of its own.
recommends="pkexec"
size_kb="$(du -sk "$deb/usr" | cut -f1)"
cat > "$deb/DEBIAN/control" <<CONTROL
Package: kestrune
Version: $version
Architecture: $arch
Maintainer: Kestrune <desktop@kestrune.app>
Installed-Size: $size_kb
Depends: $depends
Recommends: $recommends
Section: net
Priority: optional
Description: desktop companion for an organization's cell
 Shows the organization's web application in its own window, signs in
 through the system browser and keeps the sign-in in the Secret Service.
 A local API on 127.0.0.1 serves the agent on this computer.
CONTROL
deb_file="$out/kestrune_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$deb" "$deb_file" >/dev/null

# --- .run --------------------------------------------------------------------------------
run="$work/run"
mkdir -p "$run/bin" "$run/share/icons" "$run/share/applications"
marked RUN "$run/bin/kestrune"
install -m 0644 "$root/icons/icon.png" "$run/share/icons/kestrune.png"
install -m 0644 "$data/$entry" "$run/share/applications/$entry"
install -m 0755 "$root/scripts/package-install.sh" "$run/install.sh"
# makeself extracts into "$TMPDIR/selfgz<pid>": another user who makes that folder first stops
# the installer. The header is changed to extract into a fresh private folder from mktemp -d.
header="$work/makeself-header.sh"
SHIPPED="$(sed -n 's/^HEADER=//p' "$(command -v makeself)" | head -n 1)" perl -0777 -e '
  open(my $in, "<", $ENV{SHIPPED}) or die "package: the makeself header cannot be read\n";
  local $/; my $text = <$in>;
  my $old = q{tmpdir="\$TMPROOT/selfgz\$\$\$RANDOM"} . "\n\tdashp=\"\"";
  my $new = q{tmpdir=\`mktemp -d "\$TMPROOT/selfgz.XXXXXXXXXX"\`} . "\n\tdashp=\"-p\"";
  my $count = () = $text =~ /\Q$old\E/g;
  die "package: the makeself header has not the expected extraction folder\n" unless $count == 1;
  # The installer places a relative prefix in the folder the .run was started in.
  die "package: the makeself header does not export USER_PWD\n" unless $text =~ /^USER_PWD="\\\$PWD"\nexport USER_PWD$/m;
  $text =~ s/\Q$old\E/$new/;
  print $text;' > "$header"
run_file="$out/kestrune-${version}-$(uname -m).run"
makeself --nox11 --xz --quiet --header "$header" "$run" "$run_file" "Kestrune $version" ./install.sh >/dev/null

for f in "$deb_file" "$run_file"; do
  printf '%s  %s bytes\n' "$f" "$(stat -c %s "$f")"
done
