"""Il sistema ospite in cui girano le prove del programma a 32 bit dove il
kernel di questa macchina rifiuta i programmi a 32 bit: un Debian amd64 con
il suo kernel, sotto qemu-system-x86_64 emulato (TCG).

Uso: ospite.py avvia CARTELLA CONDIVISA...
     ospite.py esegui CARTELLA COMANDO...
     ospite.py arresta CARTELLA

avvia fa l'immagine se manca (tests/ospite/crea_immagine.sh, in
~/.cache/ordina, con il nome dato dall'impronta della ricetta), avvia
l'ospite con le cartelle CONDIVISA agli stessi percorsi che hanno qui e
attende che sia pronto.  CARTELLA, nella build, tiene la porta, il pid e il
registro della console dell'ospite.  esegui vi esegue un comando, nella
cartella corrente e con l'ambiente di chi lo chiede, e ne restituisce
uscite e stato.  arresta lo ferma; se chi ha chiamato avvia (ctest) finisce
prima, comunque finisca, l'ospite si ferma da se'.
"""

import ctypes
import fcntl
import hashlib
import json
import os
import pathlib
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import uuid

INTESTAZIONE = struct.Struct("!cI")
RICETTA = pathlib.Path(__file__).resolve().parent / "ospite"
AGENTE = RICETTA / "agente.py"
# Sotto TCG, con la macchina carica, l'avvio puo' essere parecchie volte
# piu' lento che a riposo.
ATTESA_AVVIO = 900
# Wine senza finestre di Mono o Gecko, come nelle prove.
AMBIENTE_WINE = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def cache():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return pathlib.Path(base) / "ordina"


def immagine():
    """La cartella dell'immagine della ricetta di adesso: fatta qui se
    manca, una volta sola anche con piu' build che la chiedono insieme."""
    impronta = hashlib.sha256()
    for file in ("crea_immagine.sh", "init"):
        impronta.update((RICETTA / file).read_bytes())
    nome = "ospite-" + impronta.hexdigest()[:16]
    cache().mkdir(parents=True, exist_ok=True)
    with open(cache() / "ospite.lock", "w") as lucchetto:
        fcntl.flock(lucchetto, fcntl.LOCK_EX)
        pronta = cache() / nome
        if (pronta / "disco.img").exists():
            return pronta
        # Le immagini di ricette vecchie occupano solo spazio.
        for vecchia in cache().glob("ospite-*"):
            shutil.rmtree(vecchia)
        if os.geteuid() != 0:
            sys.exit("ospite: l'immagine si fa solo come root (debootstrap e chroot)")
        nuova = cache() / (nome + ".nuova")
        nuova.mkdir()
        inizio = time.monotonic()
        print(f"ospite: creo l'immagine in {pronta}", flush=True)
        with open(nuova / "crea.log", "w") as registro:
            esito = subprocess.run(["sh", RICETTA / "crea_immagine.sh", nuova],
                                   stdin=subprocess.DEVNULL, stdout=registro,
                                   stderr=subprocess.STDOUT, check=False)
        if esito.returncode != 0:
            sys.exit(f"ospite: crea_immagine.sh non riuscito, vedi {nuova}/crea.log")
        # Il prefisso di Wine si prepara una volta, qui, e resta nel disco.
        cartella = nuova / "preparazione"
        cartella.mkdir()
        processo = avvia_qemu(nuova, cartella, [], salva=True,
                              preexec_fn=muori_con_chi_avvia)
        attendi_porta(cartella, lambda: processo.poll() is None)
        stato = esegui(cartella, ["sh", "-c", "wine64 wineboot -i && wineserver -w"],
                       "/", AMBIENTE_WINE, ATTESA_AVVIO)
        if stato != 0:
            processo.kill()
            sys.exit(f"ospite: wineboot nell'ospite e' finito con {stato}")
        manda(connetti(cartella, 60), b"S")
        processo.wait(timeout=120)
        os.rename(nuova, pronta)
        print(f"ospite: immagine fatta in {time.monotonic() - inizio:.0f} s",
              flush=True)
        return pronta


def muori_con_chi_avvia():
    """Nel figlio, prima di exec: se chi l'ha avviato muore, anche lui."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def avvia_qemu(immagine_, cartella, condivise, salva=False, **opzioni):
    riga = ["root=/dev/vda", "rw", "console=ttyS0", "quiet",
            "init=/sbin/init-ordina", f"ORDINA_AGENTE={AGENTE}",
            "ORDINA_CONDIVISE=" + ":".join(condivise + [str(AGENTE.parent)])]
    comando = [
        shutil.which("qemu-system-x86_64") or "qemu-system-x86_64",
        "-nodefaults", "-no-user-config", "-no-reboot", "-display", "none",
        "-accel", "tcg", "-cpu", "max,smap=off", "-smp", "2", "-m", "2G",
        "-serial", "file:console.log",
        "-kernel", str(immagine_ / "vmlinuz"),
        "-initrd", str(immagine_ / "initrd.img"),
        "-append", " ".join(riga),
        "-drive", f"file={immagine_ / 'disco.img'},if=virtio,format=raw,"
                  f"snapshot={'off' if salva else 'on'}",
        "-device", "virtio-serial-pci",
        "-chardev", "socket,id=agente,path=porta,server=on,wait=off",
        "-device", "virtserialport,chardev=agente,name=ordina"]
    # La cartella dell'agente per ultima: puo' stare dentro un'altra.
    for numero, percorso in enumerate(condivise + [str(AGENTE.parent)]):
        comando += ["-fsdev", f"local,id=c{numero},path={percorso},security_model=none",
                    "-device", f"virtio-9p-pci,fsdev=c{numero},mount_tag=condivisa{numero}"]
    return subprocess.Popen(comando, cwd=cartella, stdin=subprocess.DEVNULL,
                            **opzioni)


def attendi_porta(cartella, vivo):
    """qemu crea la porta appena parte: fino ad allora non c'e' a chi
    parlare.  vivo() dice se chi avvia qemu c'e' ancora."""
    scadenza = time.monotonic() + 60
    while not (cartella / "porta").exists():
        if not vivo() or time.monotonic() > scadenza:
            sys.exit(f"ospite: qemu non e' partito, vedi {cartella}")
        time.sleep(0.05)


def connetti(cartella, attesa):
    presa = socket.socket(socket.AF_UNIX)
    # Il percorso relativo: quello intero puo' superare i 108 byte di una
    # presa unix.
    cartella_corrente = os.getcwd()
    os.chdir(cartella)
    try:
        presa.connect("porta")
    except OSError as errore:
        sys.exit(f"ospite: nessun ospite avviato in {cartella}: {errore}")
    finally:
        os.chdir(cartella_corrente)
    presa.settimeout(attesa)
    return presa


def manda(presa, tipo, dati=b""):
    presa.sendall(INTESTAZIONE.pack(tipo, len(dati)) + dati)


def ricevi(presa, quanti):
    dati = b""
    while len(dati) < quanti:
        parte = presa.recv(quanti - len(dati))
        if not parte:
            sys.exit("ospite: l'ospite ha chiuso la porta")
        dati += parte
    return dati


def esegui(cartella, argv, cartella_lavoro, ambiente, attesa=None):
    presa = connetti(cartella, attesa)
    identificativo = uuid.uuid4().hex
    manda(presa, b"R", json.dumps({"id": identificativo, "argv": argv,
                                   "cartella": cartella_lavoro,
                                   "ambiente": ambiente}).encode())
    accettato = False
    uscite = {b"1": sys.stdout.buffer, b"2": sys.stderr.buffer}
    while True:
        tipo, lunghezza = INTESTAZIONE.unpack(ricevi(presa, INTESTAZIONE.size))
        corpo = ricevi(presa, lunghezza)
        if tipo == b"A":
            accettato = corpo.decode() == identificativo
        elif not accettato:
            continue
        elif tipo == b"F":
            return int(corpo)
        else:
            uscite[tipo].write(corpo)
            uscite[tipo].flush()


def qemu_in_corso(cartella):
    try:
        pid = int((cartella / "qemu.pid").read_text())
        riga = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
    except (OSError, ValueError):
        return None
    return pid if b"qemu-system" in riga else None


def arresta(cartella):
    pid = qemu_in_corso(cartella)
    if pid:
        os.kill(pid, signal.SIGTERM)
        scadenza = time.monotonic() + 30
        while qemu_in_corso(cartella) and time.monotonic() < scadenza:
            time.sleep(0.1)
        if qemu_in_corso(cartella):
            os.kill(pid, signal.SIGKILL)
    (cartella / "qemu.pid").unlink(missing_ok=True)


def sorveglia(immagine_, cartella, condivise, chi_avvia):
    """Nel processo che resta: qemu vive finche' vive chi l'ha avviato."""
    os.setsid()
    with open(cartella / "qemu.log", "w") as registro:
        processo = avvia_qemu(immagine_, cartella, condivise, stdout=registro,
                              stderr=subprocess.STDOUT)
    (cartella / "qemu.pid").write_text(str(processo.pid))
    try:
        attesa = os.pidfd_open(chi_avvia)
    except ProcessLookupError:
        attesa = None
    while attesa is not None and processo.poll() is None:
        if select.select([attesa], [], [], 0.5)[0]:
            break
    if processo.poll() is None:
        processo.terminate()
        try:
            processo.wait(timeout=30)
        except subprocess.TimeoutExpired:
            processo.kill()


def avvia(cartella, condivise):
    immagine_ = immagine()
    cartella.mkdir(parents=True, exist_ok=True)
    # Un ospite rimasto da una volta precedente se ne va, e con lui la sua
    # porta, che qui sembrerebbe quella del nuovo.
    arresta(cartella)
    (cartella / "porta").unlink(missing_ok=True)
    chi_avvia = os.getppid()
    inizio = time.monotonic()
    sorvegliante = os.fork()
    if sorvegliante == 0:
        # Non tiene aperti i flussi di chi ha avviato: ctest li aspetterebbe.
        nulla = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(nulla, fd)
        try:
            sorveglia(immagine_, cartella, condivise, chi_avvia)
        finally:
            os._exit(0)
    # Il sorvegliante finisce quando finisce qemu.
    attendi_porta(cartella, lambda: os.waitpid(sorvegliante, os.WNOHANG) == (0, 0))
    # Un wineserver che resta e i servizi di Wine gia' avviati, con i flussi
    # chiusi, come fa wine_avvio fuori.
    stato = esegui(cartella, ["sh", "-c", "{ wineserver -p && wine64 wineboot; } "
                              "</dev/null >/dev/null 2>&1"],
                   "/", AMBIENTE_WINE, ATTESA_AVVIO)
    print(f"ospite: pronto in {time.monotonic() - inizio:.0f} s", flush=True)
    return stato


def principale():
    azione, cartella = sys.argv[1], pathlib.Path(sys.argv[2]).resolve()
    if azione == "avvia":
        sys.exit(avvia(cartella, sys.argv[3:]))
    elif azione == "esegui":
        sys.exit(esegui(cartella, sys.argv[3:], os.getcwd(), dict(os.environ)))
    elif azione == "arresta":
        arresta(cartella)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    principale()
