#!/bin/sh
# Fa il sistema ospite in cui girano le prove del programma a 32 bit dove il
# kernel di chi costruisce rifiuta i programmi a 32 bit: un Debian amd64 della
# stessa versione di questa macchina, dagli stessi archivi, con il suo kernel
# di serie (che li esegue), Wine a 32 e 64 bit e Python con pyte.  Nessun
# mount: debootstrap in una cartella, poi mke2fs -d la copia nel disco.
#
# Uso: crea_immagine.sh CARTELLA
# Lascia in CARTELLA vmlinuz, initrd.img e disco.img.
set -eu

cartella=$1
radice=$cartella/radice
. /etc/os-release
versione=$VERSION_CODENAME
archivio=$(apt-get indextargets --format '$(SITE)' \
  "Codename: $versione" "Created-By: Packages" | head -n 1)
if [ -z "$archivio" ]; then
  echo "crea_immagine.sh: nessun archivio Debian per $versione in apt" >&2
  exit 1
fi

debootstrap --variant=minbase --arch=amd64 --components=main \
  "$versione" "$radice" "$archivio"

# Gli stessi archivi di questa macchina, aggiornamenti di sicurezza compresi.
rm -f "$radice/etc/apt/sources.list"
cp -r /etc/apt/sources.list* "$radice/etc/apt/"
cp /etc/resolv.conf "$radice/etc/resolv.conf"
chroot "$radice" dpkg --add-architecture i386
chroot "$radice" apt-get update -q
# Gli script di installazione dei pacchetti i386 non si eseguono qui (Exec
# format error): non servono, e dpkg non se ne lamenta.
DEBIAN_FRONTEND=noninteractive chroot "$radice" apt-get install -y -q \
  --no-install-recommends linux-image-amd64 python3 python3-pyte \
  wine wine64 wine32:i386
chroot "$radice" apt-get clean
rm -rf "$radice"/var/lib/apt/lists/*

install -m 755 "$(dirname "$0")/init" "$radice/sbin/init-ordina"
cp "$radice"/boot/vmlinuz-* "$cartella/vmlinuz"
cp "$radice"/boot/initrd.img-* "$cartella/initrd.img"
# Il prefisso di Wine occupa da solo circa 600 MB: 4 GB, sparsi.
mke2fs -q -t ext4 -d "$radice" -L ordina "$cartella/disco.img" 4G
rm -rf "$radice"
