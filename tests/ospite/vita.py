"""La vita dell'ospite: lo avvia nella sua cartella, sotto un sorvegliante
che lo tiene acceso finche' vive il ctest che l'ha chiesto, e lo ferma.

La cartella dell'ospite, nella build, tiene il kernel e l'initramfs
(sistema.py), la porta, lo stato (qemu.json), il lucchetto, la console e il
registro del sorvegliante e di qemu: un ospite per cartella.  Il lucchetto
lo tiene il sorvegliante finche' qemu c'e'.
"""

import contextlib
import fcntl
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import time
import traceback

import cliente
import sistema

QUI = pathlib.Path(__file__).resolve().parent
# qemu crea la porta appena parte; se non la crea, non partira'.
ATTESA_PORTA = 60
ATTESA_FINE = 30
# Le cartelle di questa macchina che l'ospite monta come sue, in sola
# lettura.
DI_SISTEMA = ("usr", "etc")


def lucchetto(percorso, modo):
    fd = os.open(percorso, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, modo)
    except BaseException:
        os.close(fd)
        raise
    return fd


def ferma(pid, attesa=ATTESA_FINE):
    """SIGTERM al processo, e SIGKILL se dopo attesa secondi c'e' ancora;
    torna quando e' finito.  Un figlio resta da raccogliere."""
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        for segnale in (signal.SIGTERM, signal.SIGKILL):
            try:
                signal.pidfd_send_signal(pidfd, segnale)
            except ProcessLookupError:
                return
            if select.select([pidfd], [], [], attesa)[0]:
                return
            attesa = None
    finally:
        os.close(pidfd)


def argomenti_qemu(cartella, condivise):
    """Le opzioni di qemu, da eseguire in cartella, dove sono il kernel,
    l'initramfs, la porta e la console.  I percorsi non passano mai dalla
    riga di comando del kernel, e nelle opzioni di qemu le virgole si
    raddoppiano."""
    # Sotto qemu 7.2, con SMAP il kernel dell'ospite uccide i processi a 32
    # bit di Wine.
    argomenti = [
        "-nodefaults", "-no-user-config", "-no-reboot", "-display", "none",
        "-accel", "tcg", "-cpu", "max,smap=off", "-smp", "2", "-m", "2G",
        "-serial", "file:console.log", "-kernel", "vmlinuz", "-initrd", "initrd.img",
        "-append", "console=ttyS0 quiet panic=-1 oops=panic",
        "-device", "virtio-serial-pci",
        "-chardev", "socket,id=agente,path=porta,server=on,wait=off",
        "-device", "virtserialport,chardev=agente,name=ordina"]
    esportate = [(nome, f"/{nome}", True) for nome in DI_SISTEMA]
    esportate += [("ordina", cartella, False)]
    esportate += [(f"condivisa{numero}", percorso, False)
                  for numero, percorso in enumerate(condivise)]
    for etichetta, percorso, sola_lettura in esportate:
        percorso = str(percorso).replace(",", ",,")
        argomenti += [
            "-fsdev", f"local,id={etichetta},path={percorso},security_model=none"
                      + (",readonly=on" if sola_lettura else ""),
            "-device", f"virtio-9p-pci,fsdev={etichetta},mount_tag={etichetta}"]
    return argomenti


def leggi_stato(cartella):
    try:
        return json.loads((cartella / "qemu.json").read_text())
    except (OSError, ValueError):
        return {}


def qemu_di(cartella):
    """Il pid di qemu dal file di stato, solo se e' proprio il qemu di
    questa cartella: un pid riciclato, o il qemu di un'altra build, no."""
    pid = leggi_stato(cartella).get("qemu")
    try:
        proc = pathlib.Path(f"/proc/{int(pid)}")
        if (os.path.basename(os.readlink(proc / "exe")).startswith("qemu-system")
                and os.path.samefile(proc / "cwd", cartella)):
            return int(pid)
    except (OSError, TypeError, ValueError):
        pass
    return None


def prepara(cartella, condivise):
    """Prepara la cartella dell'ospite e da' il comando di qemu, da eseguire
    li'.  Una porta rimasta da prima sembrerebbe quella del nuovo: si toglie
    qui, prima di avviarlo."""
    for percorso in condivise:
        if not os.path.isdir(percorso):
            raise cliente.Guasto(f"la cartella da condividere {percorso} non c'e'")
        if "\n" in percorso:
            raise cliente.Guasto(f"un percorso condiviso contiene un a capo: {percorso!r}")
    qemu = shutil.which("qemu-system-x86_64")
    if qemu is None:
        raise cliente.Guasto("manca qemu-system-x86_64 (pacchetto qemu-system-x86)")
    try:
        sistema.prepara(cartella)
    except sistema.Mancante as mancante:
        raise cliente.Guasto(str(mancante)) from None
    (cartella / "condivise").write_text("".join(p + "\n" for p in condivise))
    shutil.copy(QUI / "agente.py", cartella / "agente.py")
    for nome in ("porta", "console.log", "qemu.json"):
        (cartella / nome).unlink(missing_ok=True)
    return [qemu] + argomenti_qemu(cartella, condivise)


def sorveglia(cartella, comando, chi_avvia):
    """Nel processo che resta e tiene il lucchetto della cartella: qemu vive
    finche' vivono lui e chi ha avviato l'ospite."""
    os.setsid()
    qemu = subprocess.Popen(comando, cwd=cartella, stdin=subprocess.DEVNULL)
    (cartella / "qemu.json").write_text(json.dumps({"qemu": qemu.pid, "ctest": chi_avvia}))
    attese = [os.pidfd_open(qemu.pid)]
    with contextlib.suppress(ProcessLookupError):
        attese.append(os.pidfd_open(chi_avvia))
    if len(attese) == 2:
        select.select(attese, [], [])
    ferma(qemu.pid)
    qemu.wait()
    print(f"sorvegliante: qemu finito con {qemu.returncode}", flush=True)


def avvia_sorvegliato(cartella, comando, chi_avvia):
    """Il sorvegliante, in un processo a se' che scrive in sorvegliante.log,
    con qemu; restituisce quando qemu ha creato la sua porta."""
    sorvegliante = os.fork()
    if sorvegliante == 0:
        stato = 1
        try:
            # Non tiene aperti i flussi di chi ha avviato: ctest li aspetterebbe.
            registro = os.open(cartella / "sorvegliante.log",
                               os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
            for fd in (1, 2):
                os.dup2(registro, fd)
            sorveglia(cartella, comando, chi_avvia)
            stato = 0
        except BaseException:  # pylint: disable=broad-except
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(stato)
    scadenza = time.monotonic() + ATTESA_PORTA
    while not (cartella / "porta").exists():
        if os.waitpid(sorvegliante, os.WNOHANG)[0] != 0:
            raise cliente.Guasto("qemu e' finito subito", cartella)
        if time.monotonic() > scadenza:
            raise cliente.Guasto(f"qemu non ha creato la sua porta in {ATTESA_PORTA} s",
                                 cartella)
        time.sleep(0.05)


def avvia(cartella, condivise, avvio, attesa):
    """Avvia l'ospite e vi esegue avvio, entro attesa secondi; ne
    restituisce lo stato."""
    cartella.mkdir(parents=True, exist_ok=True)
    try:
        lucchetto(cartella / "lucchetto", fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise cliente.Guasto(
            f"l'ospite di {cartella} e' gia' in uso da un altro ctest "
            f"(pid {leggi_stato(cartella).get('ctest')}): attendere che finisca") from None
    inizio = time.monotonic()
    # Un qemu rimasto da una volta precedente, senza piu' sorvegliante.
    pid = qemu_di(cartella)
    if pid is not None:
        ferma(pid)
    avvia_sorvegliato(cartella, prepara(cartella, condivise), os.getppid())
    stato = cliente.esegui(cartella, list(avvio), "/",
                           cliente.ambiente_per_ospite(os.environ), attesa)
    print(f"ospite: pronto in {time.monotonic() - inizio:.0f} s", flush=True)
    return stato


def arresta(cartella):
    """Ferma l'ospite di questa cartella, se l'ha avviato lo stesso ctest
    (quello di un altro ctest resta), e torna quando la cartella e' libera
    per il prossimo."""
    if not (cartella / "lucchetto").exists():
        return
    altro = leggi_stato(cartella).get("ctest")
    pid = qemu_di(cartella)
    if pid is not None and altro != os.getppid() and \
            pathlib.Path(f"/proc/{altro}").exists():
        print(f"ospite: l'ospite in {cartella} e' di un altro ctest "
              f"(pid {altro}): lo lascio", flush=True)
        return
    if pid is not None:
        ferma(pid)
    # Raccolto qemu, il sorvegliante lascia il lucchetto ed esce.
    os.close(lucchetto(cartella / "lucchetto", fcntl.LOCK_EX))
