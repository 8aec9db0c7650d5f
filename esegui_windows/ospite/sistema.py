"""Il sistema che avvia l'ospite: il kernel di serie di Debian, dal suo
pacchetto scaricato con apt-get (senza root), e un initramfs fatto qui con
busybox, i moduli di virtio, 9p e overlay di quel kernel, init e l'agente.  Il resto
e' il sistema di questa macchina: init monta /usr e /etc di qui, in sola
lettura.

Tutto sta nella cartella dell'ospite, nella build, che e' sua: la fa
ospite.py, aperta solo a chi la possiede e con il segno SEGNO; una
cartella senza il segno la rifiuta, senza cambiarvi nulla.  Vi tiene:
  - il pacchetto del kernel, che si tiene finche' linux-image-amd64 dipende
    da un pacchetto con lo stesso nome, cioe' fino a un nuovo ABI, e si
    lascia solo quando il nuovo e' scaricato intero; una nuova revisione
    con lo stesso nome non si riscarica;
  - sistema-CHIAVE/, con kernel e initrd.img, fatti una volta per ogni
    pacchetto del kernel, init, agente, questo file e busybox (la chiave) e
    poi tenuti;
  - BLOCCO, su cui chi prepara il sistema o avvia un ospite tiene un flock
    (bloccato: 0600, come ogni blocco);
    le cartelle temporanee (scarico-*, .sistema-*) si fanno solo con il
    blocco, quindi quelle che chi ha il blocco trova le ha lasciate uno
    fermato con SIGKILL, e le toglie.
apt si interroga alla configurazione (ospite.py prepara); a ogni avvio
solo se manca il sistema del pacchetto che c'e'.
Ogni file vi si fa accanto e poi si mette al suo posto con rename: un
collegamento simbolico lasciato li' si sostituisce, non si segue.
"""

import contextlib
import ctypes
import errno
import fcntl
import hashlib
import lzma
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile

QUI = pathlib.Path(__file__).resolve().parent
PACCHETTO_KERNEL = "linux-image-amd64"
# I moduli che servono all'init, ciascuno dopo quelli da cui dipende; uno
# che il kernel ha gia' dentro (modules.builtin) non serve.
MODULI = ("virtio_ring", "virtio", "virtio_pci_modern_dev",
          "virtio_pci_legacy_dev", "virtio_pci", "virtio_console",
          "netfs", "fscache", "9pnet", "9pnet_virtio", "9p", "overlay")
APT_UPDATE = "sudo apt update"
APT_BUSYBOX = "sudo apt install busybox-static"
SEGNO = "cartella-dell-ospite-di-ordina"
BLOCCO = "blocco"
TEMPORANEE = ("scarico-*", ".sistema-*")


class Mancante(Exception):
    """Manca qualcosa di questa macchina per avviare l'ospite."""


class Guasto(Mancante):
    """Il pacchetto del kernel scaricato e' guasto: si riscarica."""


def cartella_propria(cartella):
    """La cartella dell'ospite: se non c'e', fatta intera accanto, aperta
    solo al suo proprietario e segnata, e poi messa al suo posto; se c'e',
    solo se ha il segno.  Due primi avvii insieme: chi arriva secondo a
    metterla al suo posto usa quella dell'altro, gia' segnata."""
    if not (cartella.exists() or cartella.is_symlink()):
        try:
            cartella.parent.mkdir(parents=True, exist_ok=True)
        except FileExistsError as errore:
            raise Mancante(f"non si fa la cartella dell'ospite {cartella}: "
                           f"{errore.filename} non e' una cartella") from None
        except OSError as errore:
            raise Mancante(non_si_fa(cartella, errore, errore.filename)) from None
        try:
            nuova = pathlib.Path(tempfile.mkdtemp(dir=cartella.parent,
                                                  prefix=f".{cartella.name}-nuova-"))
        except OSError as errore:
            raise Mancante(non_si_fa(cartella, errore, cartella.parent)) from None
        try:
            (nuova / SEGNO).write_text("La cartella del sistema ospite di ordina "
                                       "(esegui_windows/ospite/ospite.py), che se ne serve.\n")
            metti_al_posto(nuova, cartella)
        except FileExistsError:
            pass
        except OSError as errore:
            raise Mancante(non_si_fa(cartella, errore)) from None
        finally:
            if nuova.exists():
                shutil.rmtree(nuova, ignore_errors=True)
    if not (cartella / SEGNO).is_file():
        raise Mancante(f"{cartella} non e' una cartella dell'ospite: manca {SEGNO}, "
                       "il segno delle cartelle che fa ospite.py, che non vi cambia "
                       "nulla.  La si tolga, o se ne indichi una che non c'e', e "
                       "ospite.py la fa")
    return cartella


def non_si_fa(cartella, errore, dove=None):
    dove = f" ({dove})" if dove not in (None, cartella, str(cartella)) else ""
    return f"non si fa la cartella dell'ospite {cartella}: {errore.strerror}{dove}"


def metti_al_posto(nuova, cartella):
    """rename di nuova in cartella, che non deve esserci: FileExistsError se
    c'e', anche se e' una cartella vuota."""
    libc = ctypes.CDLL(None, use_errno=True)
    # renameat2(AT_FDCWD, ..., AT_FDCWD, ..., RENAME_NOREPLACE)
    if libc.renameat2(-100, os.fsencode(nuova), -100, os.fsencode(cartella), 1) == 0:
        return
    numero = ctypes.get_errno()
    if numero not in (errno.EINVAL, errno.ENOSYS):
        raise OSError(numero, os.strerror(numero), str(cartella))
    # Un file system senza RENAME_NOREPLACE: rename non sostituisce una
    # cartella che ha gia' il segno dell'altro, che non e' vuota.
    try:
        os.rename(nuova, cartella)
    except OSError as errore:
        if errore.errno in (errno.EEXIST, errno.ENOTEMPTY):
            raise FileExistsError(errore.errno, errore.strerror, str(cartella)) from None
        raise


# Fin dove, sotto ogni cartella condivisa, si cercano le cartelle
# dell'ospite di altre build: SORGENTI/build/NOME/ospite e' al terzo livello.
PROFONDITA_OSPITI = 3


def cartelle_segnate(condivise, profondita=PROFONDITA_OSPITI):
    """Le cartelle dell'ospite (con SEGNO) fino a profondita livelli sotto
    ogni condivisa, senza seguire collegamenti ne' entrare nelle cartelle
    nascoste (.git) o in quelle trovate."""
    trovate = set()

    def visita(cartella, livello):
        if os.path.isfile(os.path.join(cartella, SEGNO)):
            trovate.add(cartella)
            return
        if livello == profondita:
            return
        try:
            with os.scandir(cartella) as voci:
                figlie = [voce.path for voce in voci if not voce.name.startswith(".")
                          and voce.is_dir(follow_symlinks=False)]
        except OSError:
            return
        for figlia in figlie:
            visita(figlia, livello + 1)
    for condivisa in condivise:
        visita(os.fspath(condivisa), 0)
    return sorted(trovate)


@contextlib.contextmanager
def bloccato(blocco, avviso=None, condiviso=False):
    """Il flock del file blocco, fatto se manca, per tutto il blocco with:
    esclusivo, o condiviso con chi lo chiede condiviso.  Chi deve
    aspettare aspetta, e se c'e' un avviso lo scrive prima.  Il blocco e'
    solo di chi lo possiede (0600): uno di un altro utente si rifiuta, uno
    nostro lasciato piu' aperto si chiude."""
    try:
        fd = os.open(blocco, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    except OSError as errore:
        raise Mancante(f"non si apre il blocco {blocco} ({errore.strerror})") from None
    try:
        stato = os.fstat(fd)
        if stato.st_uid != os.geteuid():
            raise Mancante(f"il blocco {blocco} e' dell'utente {stato.st_uid}, non di "
                           "questo: un altro potrebbe tenerlo; lo tolga chi lo possiede")
        if stato.st_mode & 0o077:
            os.fchmod(fd, 0o600)
        modo = fcntl.LOCK_SH if condiviso else fcntl.LOCK_EX
        try:
            fcntl.flock(fd, modo | fcntl.LOCK_NB)
        except BlockingIOError:
            if avviso:
                print(avviso, file=sys.stderr, flush=True)
            fcntl.flock(fd, modo)
        yield
    finally:
        os.close(fd)


def bloccata(cartella):
    """Il BLOCCO della cartella dell'ospite, che e' sua (cartella_propria)."""
    return bloccato(cartella / BLOCCO)


def pacchetto_del_kernel():
    """Il pacchetto del kernel da cui dipende linux-image-amd64, come lo
    sa apt adesso."""
    esito = subprocess.run(["apt-cache", "depends", PACCHETTO_KERNEL],
                           capture_output=True, text=True, check=False)
    trovati = re.findall(r"^\s*Depends: (linux-image-\S+)$", esito.stdout, re.M)
    if esito.returncode != 0 or not trovati:
        raise Mancante(f"apt non conosce {PACCHETTO_KERNEL}, il kernel dell'ospite "
                       f"(apt-cache: {esito.stderr.strip() or 'nessuna dipendenza'}): "
                       f"serve una macchina Debian amd64, e prima {APT_UPDATE}")
    return trovati[0]


def scarica(cartella, nome):
    """Il .deb di nome scaricato in una cartella a parte, poi messo in
    cartella; None se apt-get non ci riesce, con il motivo."""
    with tempfile.TemporaryDirectory(dir=cartella, prefix="scarico-") as scarico:
        esito = subprocess.run(["apt-get", "download", nome], cwd=scarico,
                               stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, check=False)
        scaricati = list(pathlib.Path(scarico).glob(f"{nome}_*.deb"))
        if esito.returncode != 0 or len(scaricati) != 1:
            return None, esito.stderr.strip() or f"stato {esito.returncode}"
        deb = cartella / scaricati[0].name
        os.replace(scaricati[0], deb)
    return deb, None


def pacchetto(cartella, nome, avvisi=None):
    """Il .deb di nome in cartella, scaricato se non c'e' gia'.  Se non
    arriva, si usa avvisando (su avvisi, un file; se manca, lo standard
    error) un pacchetto di prima, che resta finche' un nuovo non e'
    arrivato intero (prepara)."""
    avvisi = avvisi or sys.stderr
    presenti = sorted(cartella.glob("linux-image-*.deb"))
    attuali = [deb for deb in presenti if deb.name.startswith(nome + "_")]
    if attuali:
        return attuali[-1]
    print(f"ospite: scarico {nome}, il kernel dell'ospite", file=avvisi, flush=True)
    deb, motivo = scarica(cartella, nome)
    if deb is not None:
        return deb
    if not presenti:
        raise Mancante(f"apt-get download {nome} non e' riuscito: {motivo}")
    print(f"ospite: apt-get download {nome} non e' riuscito ({motivo}): "
          f"uso {presenti[-1].name}, scaricato prima", file=avvisi, flush=True)
    return presenti[-1]


def estrai(deb):
    """Il kernel per qemu (kernel_per_qemu) e i MODULI che non ha gia'
    dentro, come byte, dal pacchetto del kernel."""
    vmlinuz, moduli, dentro = None, {}, set()
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as dpkg:
        try:
            with tarfile.open(fileobj=dpkg.stdout, mode="r|") as archivio:
                for voce in archivio:
                    nome = os.path.basename(voce.name)
                    if not voce.isfile():
                        continue
                    if nome.startswith("vmlinuz-"):
                        vmlinuz = archivio.extractfile(voce).read()
                    elif nome == "modules.builtin":
                        dentro = {os.path.basename(riga)[:-3] for riga in
                                  archivio.extractfile(voce).read().decode().split()}
                    elif nome.endswith(".ko") and nome[:-3] in MODULI:
                        moduli[nome[:-3]] = archivio.extractfile(voce).read()
        except (tarfile.TarError, EOFError, OSError) as errore:
            dpkg.kill()
            raise Guasto(f"{deb} e' guasto: {errore}") from None
        dpkg.stdout.read()
        errore = dpkg.stderr.read().decode(errors="replace").strip()
    if dpkg.returncode != 0:
        raise Guasto(f"{deb} e' guasto: {errore}")
    mancano = [nome for nome in MODULI if nome not in moduli and nome not in dentro]
    if vmlinuz is None or mancano:
        raise Mancante(f"{deb} non e' il kernel atteso: "
                       f"senza vmlinuz o senza i moduli {', '.join(mancano)}")
    return (kernel_per_qemu(vmlinuz, deb),
            [moduli[nome] for nome in MODULI if nome in moduli])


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
            voce_cpio("agente.py", 0o100644, (QUI / "agente.py").read_bytes()),
            voce_cpio("bin/busybox", 0o100755, pathlib.Path(busybox).read_bytes())]
    voci += [voce_cpio(f"moduli/{numero:02}.ko", 0o100644, dati)
             for numero, dati in enumerate(moduli)]
    return b"".join(voci) + voce_cpio("TRAILER!!!", 0)


def segmenti_elf(dati):
    """Tipo, posizione e lunghezza nel file di ogni segmento di un ELF a
    64 bit; None se dati non lo e' o e' troncato."""
    if len(dati) < 64 or dati[:5] != b"\x7fELF\x02":
        return None
    inizio, = struct.unpack_from("<Q", dati, 32)
    dimensione, quanti = struct.unpack_from("<HH", dati, 54)
    if dimensione < 40 or len(dati) < inizio + dimensione * quanti:
        return None
    return [struct.unpack_from("<I4xQ16xQ", dati, inizio + numero * dimensione)
            for numero in range(quanti)]


def statico(programma):
    """Vero se programma, un ELF a 64 bit, non chiede un caricatore
    dinamico (PT_INTERP): nell'initramfs non ce n'e'."""
    segmenti = segmenti_elf(pathlib.Path(programma).read_bytes())
    return segmenti is not None and all(tipo != 3 for tipo, _, _ in segmenti)


def entrata_pvh(elf):
    """Vero se elf, un kernel, ha la nota Xen XEN_ELFNOTE_PHYS32_ENTRY (18):
    qemu lo avvia allora cosi' com'e', con il protocollo PVH."""
    for tipo, posizione, lunghezza in segmenti_elf(elf) or []:
        note = elf[posizione:posizione + lunghezza] if tipo == 4 else b""
        while len(note) >= 12:
            nome, descrizione, genere = struct.unpack_from("<III", note)
            if note[12:12 + nome] == b"Xen\0" and genere == 18:
                return True
            note = note[12 + nome + -nome % 4 + descrizione + -descrizione % 4:]
    return False


def kernel_per_qemu(vmlinuz, deb):
    """Il kernel che l'ospite avvia: l'ELF che il bzImage vmlinuz porta
    compresso con xz, se qemu lo avvia con PVH, o se no vmlinuz.  Sotto TCG
    il kernel impiega circa 3 s a decomprimersi, a ogni avvio; qui, nativo,
    una volta sola."""
    if len(vmlinuz) < 0x250 or vmlinuz[0x202:0x206] != b"HdrS":
        return vmlinuz
    versione, = struct.unpack_from("<H", vmlinuz, 0x206)
    if versione < 0x208:
        return vmlinuz
    # Il protocollo di avvio di Linux: il codice a 32 bit comincia dopo i
    # settori del setup, e il carico compresso sta a payload_offset.
    posizione, lunghezza = struct.unpack_from("<II", vmlinuz, 0x248)
    inizio = ((vmlinuz[0x1f1] or 4) + 1) * 512 + posizione
    compresso = vmlinuz[inizio:inizio + lunghezza]
    if not compresso.startswith(b"\xfd7zXZ\0"):
        return vmlinuz
    decompressore = lzma.LZMADecompressor(lzma.FORMAT_XZ)
    try:
        elf = decompressore.decompress(compresso)
    except lzma.LZMAError as errore:
        raise Guasto(f"{deb} e' guasto: il kernel compresso: {errore}") from None
    # Un flusso troncato da' cio' che ha, senza errore: un kernel a meta'.
    if not decompressore.eof:
        raise Guasto(f"{deb} e' guasto: il kernel compresso e' troncato")
    return elf if entrata_pvh(elf) else vmlinuz


def busybox_statico(percorsi=None):
    """Il primo busybox statico nel PATH: uno dinamico prima di lui non
    conta."""
    trovati = []
    for cartella in (percorsi or os.environ.get("PATH", os.defpath)).split(os.pathsep):
        programma = os.path.join(cartella or ".", "busybox")
        if os.path.isfile(programma) and os.access(programma, os.X_OK):
            if statico(programma):
                return programma
            trovati.append(programma)
    altri = f" (ce n'e' solo di dinamici: {', '.join(trovati)})" if trovati else ""
    raise Mancante(f"manca busybox compilato statico, per l'initramfs dell'ospite{altri}:\n"
                   f"  Si installa con:\n  {APT_BUSYBOX}")


def nome_sistema(deb, busybox):
    """sistema-CHIAVE: la chiave cambia con il pacchetto del kernel, init,
    l'agente, il codice che fa il sistema (questo file) e busybox."""
    impronta = hashlib.sha256(deb.name.encode())
    for parte in (QUI / "init", QUI / "agente.py", QUI / "sistema.py",
                  pathlib.Path(busybox)):
        impronta.update(hashlib.sha256(parte.read_bytes()).digest())
    return f"sistema-{impronta.hexdigest()[:16]}"


def pronta(cartella, busybox, deb):
    """La cartella sistema-CHIAVE di deb, se e' fatta."""
    sistema = cartella / nome_sistema(deb, busybox)
    if (sistema / "initrd.img").is_file() and not sistema.is_symlink():
        return sistema
    return None


def prepara(cartella, chiedi_ad_apt=True, avvisi=None):
    """La cartella sistema-CHIAVE con kernel e initrd.img, fatta se non
    c'e' gia'; i pacchetti e le sistema-* di prima si tolgono quando la
    nuova e' fatta.  Senza chiedi_ad_apt basta un sistema gia' fatto con
    un pacchetto che c'e', anche se Debian ne ha uno nuovo.  Gli avvisi
    vanno su avvisi, un file (se manca, lo standard error: lo standard
    output di ospite.py e' del comando).  Chi chiama tiene il blocco
    (bloccata)."""
    avvisi = avvisi or sys.stderr
    for modello in TEMPORANEE:
        for rimasta in cartella.glob(modello):
            togli(rimasta)
    busybox = busybox_statico()
    if not chiedi_ad_apt:
        for deb in sorted(cartella.glob("linux-image-*.deb")):
            sistema = pronta(cartella, busybox, deb)
            if sistema:
                return sistema
    nome = pacchetto_del_kernel()
    for tentativo in range(2):
        deb = pacchetto(cartella, nome, avvisi)
        sistema = pronta(cartella, busybox, deb)
        if sistema:
            return sistema
        try:
            kernel, moduli = estrai(deb)
            break
        except Guasto as guasto:
            if tentativo:
                raise
            print(f"ospite: {guasto}: lo tolgo e lo riscarico", file=avvisi, flush=True)
            deb.unlink()
    sistema = cartella / nome_sistema(deb, busybox)
    fai_sistema(sistema, kernel, initramfs(moduli, busybox))
    for vecchio in cartella.glob("linux-image-*.deb"):
        if vecchio != deb:
            vecchio.unlink()
    for vecchia in cartella.glob("sistema-*"):
        if vecchia != sistema:
            togli(vecchia)
    return sistema


def togli(percorso):
    """Toglie una cartella, o il collegamento o il file al suo posto, senza
    seguirlo."""
    if percorso.is_dir() and not percorso.is_symlink():
        shutil.rmtree(percorso)
    else:
        percorso.unlink()


def fai_sistema(sistema, kernel, initrd):
    """sistema, fatta in una cartella nuova accanto e poi rinominata: cio'
    che c'era con quel nome, anche un collegamento, si sostituisce."""
    nuova = pathlib.Path(tempfile.mkdtemp(dir=sistema.parent, prefix=".sistema-"))
    try:
        (nuova / "kernel").write_bytes(kernel)
        (nuova / "initrd.img").write_bytes(initrd)
        if sistema.exists() or sistema.is_symlink():
            togli(sistema)
        os.rename(nuova, sistema)
    except BaseException:
        shutil.rmtree(nuova, ignore_errors=True)
        raise
