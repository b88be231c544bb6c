# shellcheck shell=bash
# The project's apt repository: what the package's source names and what scripts/repository
# serves. Sourced by scripts/package and scripts/repository, so both agree.

repository_suite=stable
repository_component=main
# The repository's certificate: in the package under /usr/share/keyrings, and at the repository's root.
repository_keyring=qelm-launcher-archive-keyring.pgp

# repository_use_key KEY HOME: imports the one OpenPGP key in the file KEY (secret or public) into a
# keyring of its own in the folder HOME, made here, and points gpg at it, so that none of the
# user's keyrings is read or changed. The caller removes HOME (after repository_end_key).
repository_use_key() {
  local key=$1 home=$2
  [ -f "$key" ] && [ -r "$key" ] || { echo "cannot read the signing key $key" >&2; return 1; }
  mkdir -m 0700 "$home"
  export GNUPGHOME=$home
  gpg --batch --quiet --import "$key" 2>/dev/null || { echo "$key holds no OpenPGP key" >&2; return 1; }
  # Every key in the file would verify the repository: a whole keyring exported by mistake too.
  local keys
  keys=$(gpg --batch --list-keys --with-colons | grep -c '^pub:') || true
  [ "$keys" = 1 ] || { echo "$key holds $keys OpenPGP keys: the repository has one" >&2; return 1; }
}

# repository_certificate OUT: the imported key's certificate (its public part, without
# third-party signatures), binary as apt reads it, into the file OUT.
repository_certificate() {
  gpg --batch --export --export-options export-minimal >"$1"
  [ -s "$1" ] || { echo "the signing key holds no certificate" >&2; return 1; }
  chmod 0644 "$1"
}

# Stops the agent gpg started for the keyring of repository_use_key.
repository_end_key() {
  [ -n "${GNUPGHOME:-}" ] && gpgconf --kill gpg-agent 2>/dev/null || true
}
