#!/usr/bin/env bash
# Installs what building, running and testing Zorvik needs on Debian 12.
set -euo pipefail
packages=(
  g++ cmake make pkg-config python3
  qt6-base-dev qt6-qpa-plugins qt6-webengine-dev libqt6webenginecore6-bin libgl1-mesa-dri
  libsqlcipher-dev sqlcipher libcurl4-openssl-dev libssl-dev libsodium-dev minisign
  libxcb1-dev libx11-dev libblkid-dev
  googletest libgtest-dev
  xvfb xauth x11-utils xdotool fonts-wqy-zenhei
  qt6-translations-l10n locales at-spi2-core python3-pyatspi
  openbox mutter dbus dbus-x11 weston xwayland
  iproute2 desktop-file-utils xfsprogs poppler-utils
  dpkg-dev lintian
  tinyproxy nginx-light openssl ca-certificates libnss3-tools libglib2.0-bin gsettings-desktop-schemas
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The tests run desktops in Chinese as well as in English.
if ! locale -a | grep -qix 'zh_CN\.utf-\?8'; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo sed -i 's/^# *\(zh_CN\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  $sudo locale-gen
fi
