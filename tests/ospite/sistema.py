"""Il sistema che avvia l'ospite: il kernel di serie di Debian, dal suo
pacchetto scaricato con apt-get (senza root), e un initramfs fatto qui con
busybox, i moduli di virtio e 9p di quel kernel e init.  Il resto e' il
sistema di questa macchina: init monta /usr e /etc di qui, in sola
lettura.  Nessuna immagine, nessuna cache: tutto sta nella cartella
dell'ospite, nella build, e vi si rifa' a ogni avvio, tranne il pacchetto
del kernel, che si riscarica solo quando Debian ne ha uno nuovo.
"""

import os
import pathlib
import re
import shutil
import struct
import subprocess
import tarfile

QUI = pathlib.Path(__file__).resolve().parent
PACCHETTO_KERNEL = "linux-image-amd64"
# I moduli che servono all'init, ciascuno dopo quelli da cui dipende.
MODULI = ("virtio_ring", "virtio", "virtio_pci_modern_dev",
          "virtio_pci_legacy_dev", "virtio_pci", "virtio_console",
          "netfs", "fscache", "9pnet", "9pnet_virtio", "9p")


class Mancante(Exception):
    """Manca qualcosa di questa macchina per avviare l'ospite."""


def pacchetto_del_kernel():
    """Il pacchetto del kernel da cui dipende linux-image-amd64, come lo
    sa apt adesso."""
    esito = subprocess.run(["apt-cache", "depends", PACCHETTO_KERNEL],
                           capture_output=True, text=True, check=False)
    trovati = re.findall(r"^\s*Depends: (linux-image-\S+)$", esito.stdout, re.M)
    if esito.returncode != 0 or not trovati:
        raise Mancante(f"apt non conosce {PACCHETTO_KERNEL}, il kernel dell'ospite "
                       f"(apt-cache: {esito.stderr.strip() or 'nessuna dipendenza'}): "
                       "serve una macchina Debian amd64 con apt-get update fatto")
    return trovati[0]


def scarica_kernel(cartella):
    """Il .deb del kernel in cartella, scaricato se non c'e' gia'; i .deb di
    versioni precedenti, scaricati qui, si tolgono."""
    nome = pacchetto_del_kernel()
    trovati = sorted(cartella.glob(f"{nome}_*.deb"))
    if trovati:
        return trovati[-1]
    for vecchio in cartella.glob("linux-image-*.deb"):
        vecchio.unlink()
    print(f"ospite: scarico {nome}, il kernel dell'ospite", flush=True)
    esito = subprocess.run(["apt-get", "download", nome], cwd=cartella,
                           stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, check=False)
    trovati = sorted(cartella.glob(f"{nome}_*.deb"))
    if esito.returncode != 0 or not trovati:
        raise Mancante(f"apt-get download {nome} non e' riuscito: "
                       f"{esito.stderr.strip()}")
    return trovati[-1]


def estrai(deb):
    """vmlinuz e i MODULI, come byte, dal pacchetto del kernel."""
    vmlinuz, moduli = None, {}
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb],
                          stdout=subprocess.PIPE) as dpkg:
        with tarfile.open(fileobj=dpkg.stdout, mode="r|") as archivio:
            for voce in archivio:
                nome = os.path.basename(voce.name)
                if not voce.isfile():
                    continue
                if nome.startswith("vmlinuz-"):
                    vmlinuz = archivio.extractfile(voce).read()
                elif nome.endswith(".ko") and nome[:-3] in MODULI:
                    moduli[nome[:-3]] = archivio.extractfile(voce).read()
        dpkg.stdout.read()
    mancano = [nome for nome in MODULI if nome not in moduli]
    if dpkg.returncode != 0 or vmlinuz is None or mancano:
        raise Mancante(f"{deb.name} non e' il kernel atteso: "
                       f"senza vmlinuz o senza i moduli {', '.join(mancano)}")
    return vmlinuz, [moduli[nome] for nome in MODULI]


def voce_cpio(nome, modo, dati=b"", rdev=(0, 0)):
    """Una voce di un archivio cpio newc, quello che il kernel legge."""
    campi = (0, modo, 0, 0, 1, 0, len(dati), 0, 0, rdev[0], rdev[1],
             len(nome) + 1, 0)
    testa = b"070701" + b"".join(b"%08X" % campo for campo in campi)
    testa += nome.encode() + b"\0"
    testa += b"\0" * (-len(testa) % 4)
    return testa + dati + b"\0" * (-len(dati) % 4)


def initramfs(moduli, busybox):
    voci = [voce_cpio("dev", 0o40755), voce_cpio("dev/console", 0o20600, rdev=(5, 1)),
            voce_cpio("bin", 0o40755), voce_cpio("moduli", 0o40755),
            voce_cpio("init", 0o100755, (QUI / "init").read_bytes()),
            voce_cpio("bin/busybox", 0o100755, pathlib.Path(busybox).read_bytes())]
    voci += [voce_cpio(f"moduli/{numero:02}.ko", 0o100644, dati)
             for numero, dati in enumerate(moduli)]
    return b"".join(voci) + voce_cpio("TRAILER!!!", 0)


def statico(programma):
    """Vero se programma, un ELF a 64 bit, non chiede un caricatore
    dinamico (PT_INTERP): nell'initramfs non ce n'e'."""
    with open(programma, "rb") as file:
        testa = file.read(64)
        if testa[:5] != b"\x7fELF\x02":
            return False
        inizio, = struct.unpack_from("<Q", testa, 32)
        dimensione, quanti = struct.unpack_from("<HH", testa, 54)
        file.seek(inizio)
        intestazioni = file.read(dimensione * quanti)
    return all(struct.unpack_from("<I", intestazioni, numero * dimensione)[0] != 3
               for numero in range(quanti))


def prepara(cartella):
    """vmlinuz e initrd.img in cartella, per l'avvio di adesso."""
    busybox = shutil.which("busybox")
    if busybox is None or not statico(busybox):
        raise Mancante("manca busybox compilato statico, per l'initramfs "
                       "dell'ospite: busybox (pacchetto busybox-static)")
    vmlinuz, moduli = estrai(scarica_kernel(cartella))
    (cartella / "vmlinuz").write_bytes(vmlinuz)
    (cartella / "initrd.img").write_bytes(initramfs(moduli, busybox))
