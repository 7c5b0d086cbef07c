# Sourced by the device scripts: apt_mipsel runs apt-get on the private apt
# tree in $aptdir (made by scripts/build-daemon-mipsel): its own lists, cache
# and lock, the machine's own Debian sources as mipsel binary and
# source-package entries; the host's apt configuration is never touched.
apt_mipsel() {
  apt-get -qq -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$aptdir/sources" \
    -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache="$aptdir/cache" \
    -o Dir::State::status=/dev/null -o APT::Sandbox::User=root \
    -o APT::Architecture=mipsel -o APT::Architectures::=mipsel "$@"
}

# The version of the source package that built the candidate of a binary
# package: "apt-get source NAME=VERSION" then fetches the source of what the
# tree would install (a plain "apt-get source" takes the newest source, which
# may be in a suite that holds no mipsel build of it).
source_of() {
  apt-cache -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$aptdir/sources" \
    -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache="$aptdir/cache" -o Dir::State::status=/dev/null \
    -o APT::Architecture=mipsel -o APT::Architectures::=mipsel show --no-all-versions "$1" |
    awk '/^Package:/ { package = $2 }
         /^Source:/ { name = $2; if ($3 != "") { version = $3; gsub(/[()]/, "", version) } }
         /^Version:/ { if (version == "") { version = $2; sub(/\+b[0-9]+$/, "", version) } }
         END { if (name == "") name = package; print name "=" version }'
}

# The version of a binary package that the tree would install.
binary_version() {
  apt-cache -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$aptdir/sources" \
    -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache="$aptdir/cache" -o Dir::State::status=/dev/null \
    -o APT::Architecture=mipsel -o APT::Architectures::=mipsel show --no-all-versions "$1" |
    awk -v package="$1" '/^Version:/ { print package "=" $2; exit }'
}
