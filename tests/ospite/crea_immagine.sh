#!/bin/sh
# Fa il sistema ospite in cui girano le prove del programma a 32 bit dove il
# kernel di chi costruisce rifiuta i programmi a 32 bit: un Debian amd64 della
# stessa versione di questa macchina, dagli stessi archivi, con il suo kernel
# di serie (che li esegue), Wine a 32 e 64 bit e Python con pyte.
#
# mmdebstrap lo fa senza root, in uno spazio dei nomi utente (come root lo
# fa direttamente), e lo scrive in un disco ext2 con genext2fs; nessun mount.
# Fermato con SIGTERM, mmdebstrap toglie da se' la sua radice temporanea.
#
# Uso: crea_immagine.sh CARTELLA
# Lascia in CARTELLA vmlinuz, initrd.img e disco.img.
set -eu

cd "$1"
. /etc/os-release
# Gli archivi Debian di questa macchina, aggiornamenti di sicurezza compresi.
archivi=$(apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) $(COMPONENT)' \
  "Created-By: Packages" "Origin: Debian" | sort -u)
if [ -z "$archivi" ]; then
  echo "crea_immagine.sh: nessun archivio Debian in apt" >&2
  exit 1
fi
cp "$(dirname "$0")/init" init

# Gli script di installazione dei pacchetti i386 non si eseguono qui (Exec
# format error): non servono, e dpkg non se ne lamenta.  I percorsi degli
# agganci sono relativi a questa cartella: uno spazio li spezzerebbe.
echo "$archivi" | mmdebstrap --variant=minbase \
  --architectures=amd64,i386 --components=main \
  --aptopt='APT::Install-Recommends "false"' \
  --include=linux-image-amd64,python3,python3-pyte,wine,wine64,wine32:i386 \
  --customize-hook='upload init /sbin/init-ordina' \
  --customize-hook='chmod 755 "$1/sbin/init-ordina"' \
  --customize-hook='cd "$1/boot" && ln -s vmlinuz-* vmlinuz && ln -s initrd.img-* initrd.img' \
  --customize-hook='download /boot/vmlinuz vmlinuz' \
  --customize-hook='download /boot/initrd.img initrd.img' \
  --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin' \
  "$VERSION_CODENAME" disco.ext2 -
rm init

# Il prefisso di Wine occupa da solo circa 600 MB, e si fa al primo avvio:
# 4 GB, sparsi, in ext4.
tune2fs -O extents,uninit_bg,dir_index,has_journal disco.ext2 >/dev/null
e2fsck -fy disco.ext2 >/dev/null || [ $? -le 1 ]
resize2fs disco.ext2 4G >/dev/null 2>&1
mv disco.ext2 disco.img
