"""Il sistema ospite in cui girano le prove del programma a 32 bit: il
kernel di serie di Debian, che li esegue, sui file di questa macchina,
sotto qemu-system-x86_64 emulato (TCG).  Un ospite per comando: si avvia,
esegue il comando e si spegne.

Uso: ospite.py [--attesa S] [--fattore F] CARTELLA CONDIVISA... -- COMANDO...
     ospite.py prepara CARTELLA

Il primo esegue COMANDO nell'ospite, nella cartella corrente, che deve
stare in una delle cartelle CONDIVISA, montate nell'ospite agli stessi
percorsi che hanno qui; il comando gira come chi lo chiede, con le
variabili di Wine di qui e con lo standard input di qui (un terminale
no: l'ospite non ne ha, e il comando riceve un ingresso vuoto), e ne
escono uscite e stato; le uscite aspettano chi le legge, ma chi non le
prende non tiene ospite.py oltre S ne' oltre un segnale.  S, in secondi,
e' quanto dura al piu' ospite.py, dal suo avvio: l'attesa del prefisso
di Wine, l'avvio dell'ospite e il comando finiscono comunque il tempo
della fermata prima, e la fermata dell'ospite entro S.  Meno del limite
che ctest da' alla prova, perche' sia questo messaggio a dire il guasto.
F e' il fattore delle attese, lo stesso numero di ORDINA_FATTORE_ATTESE
che ctest da' alle prove che girano nell'ospite: moltiplica i tempi a
riposo di questa macchina, e l'ospite, emulato, e' gia' dieci volte piu'
lento, quindi F va da 10 in su, ed e' 10 se non lo si dice.  Ne seguono
i tempi dell'ospite (agente.Attese): l'avvio, la fermata, lo
spegnimento.  Le sue uscite portano solo quelle del comando; cio' che
dice ospite.py va sullo standard error.  prepara fa soltanto il kernel e
l'initramfs (sistema.py), o dice che cosa manca per farli.

CARTELLA, nella build, e' la cartella dell'ospite, che ospite.py fa se non
c'e' e segna come sua; una che non ha fatto la rifiuta.  Tiene il sistema,
fatto una volta e poi tenuto, e una cartella corsa-* per ogni ospite
acceso, con la sua console e cio' che scrive qemu.  Quella di un ospite
guastato o interrotto resta, con il file MOTIVO, e il messaggio la
nomina; quelle rimaste senza MOTIVO, da un cliente ucciso con SIGKILL, le
toglie il prossimo ospite.

Un ospite fermato da fuori (SIGTERM, SIGINT, SIGHUP, anche a tutto il
gruppo di processi, la scadenza del comando, le uscite di qui chiuse) lo
dice subito e prima ferma il comando, scrive e smonta; solo dopo, o
passato il tempo dell'arresto, si spegne qemu.  Altri segnali, intanto,
si dicono e la fermata continua: un ospite che si ferma entro quel tempo
non perde nulla di cio' che il comando ha scritto.  Solo SIGKILL a
questo processo ferma tutto prima: qemu finisce subito con lui, e cio'
che l'ospite non aveva ancora scritto si perde.  Fermato da segnali,
esce con 128 piu' il primo; ^C prima di un ospite (prepara) lo dice in
una riga.  Il prefisso di Wine di WINEPREFIX, se c'e' gia', lo usano
piu' ospiti insieme, ciascuno sotto una sua copia in memoria, dove
restano le scritture del suo wineserver: fuori non arriva nulla.  Se non
c'e', lo fa un ospite solo: il flock WINEPREFIX.blocco, lo stesso di
esegui_windows/wine/avvio.sh, e' condiviso nel primo caso ed esclusivo
nel secondo, e chi aspetta non aspetta oltre la sua scadenza.
"""

import contextlib
import ctypes
import dataclasses
import fcntl
import json
import math
import os
import pathlib
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import agente
import cliente
import sistema

ATTESA = 1200
# Il massimo per --attesa: una settimana, ben oltre ogni prova e ben dentro
# cio' che select() e l'aritmetica dei tempi sanno contare.  Limita anche
# --fattore, perche' la fermata deve starci dentro; la lentezza che la
# configurazione accetta la dice cmake/moduli/attese.cmake.
ATTESA_LIMITE = 7 * 24 * 3600
MOTIVO = "MOTIVO"
# Le cartelle di questa macchina che l'ospite monta come sue, in sola
# lettura.
DI_SISTEMA = ("usr", "etc")
# L'ospite vi tiene la casa del comando e l'agente.
RISERVATA = pathlib.PurePath("/run")


def argomenti_qemu(sistema_pronto, condivise, presa):
    """Le opzioni di qemu, da eseguire nella cartella della corsa, dove
    scrive la console.  presa e' il descrittore collegato alla porta
    dell'agente.  I percorsi non passano mai dalla riga di comando del
    kernel; qemu prende -kernel e -initrd come sono, e divide in campi
    -fsdev, dove una virgola si raddoppia."""
    def opzione(percorso):
        return os.fsdecode(percorso).replace(",", ",,")
    # Sotto qemu 7.2, con SMAP il kernel dell'ospite uccide i processi a 32
    # bit di Wine.  Un processore solo: due ospiti da due processori
    # ciascuno su due core vanno tre volte piu' lenti di uno solo, due da
    # uno quanto uno solo (bench/MISURE.md).
    argomenti = [
        "-nodefaults", "-no-user-config", "-no-reboot", "-display", "none",
        "-accel", "tcg", "-cpu", "max,smap=off", "-smp", "1", "-m", "2G",
        "-serial", "file:console.log",
        "-kernel", str(sistema_pronto / "kernel"),
        "-initrd", str(sistema_pronto / "initrd.img"),
        "-append", f"console=ttyS0 panic=-1 oops=panic {agente.SEGNO_OSPITE}",
        "-device", "virtio-serial-pci",
        "-chardev", f"socket,id=agente,fd={presa}",
        "-device", "virtserialport,chardev=agente,name=ordina"]
    esportate = [(nome, f"/{nome}", True) for nome in DI_SISTEMA]
    esportate += [(f"condivisa{numero}", percorso, False)
                  for numero, percorso in enumerate(condivise)]
    for etichetta, percorso, sola_lettura in esportate:
        argomenti += [
            "-fsdev", f"local,id={etichetta},path={opzione(percorso)},security_model=none"
                      + (",readonly=on" if sola_lettura else ""),
            "-device", f"virtio-9p-pci,fsdev={etichetta},mount_tag={etichetta}"]
    return argomenti


def muori_con_il_genitore(genitore, segnale=signal.SIGKILL):
    """Nel figlio, prima di exec: segnale quando finisce genitore, che l'ha
    avviato, anche se e' gia' finito."""
    ctypes.CDLL(None, use_errno=True).prctl(1, segnale)  # PR_SET_PDEATHSIG
    if os.getppid() != genitore:
        os._exit(1)


def controlla_condivise(condivise, cartella_lavoro):
    if not condivise:
        raise cliente.Guasto("nessuna cartella condivisa: il comando gira nella "
                             "cartella corrente, che deve stare in una CONDIVISA")
    for percorso in condivise:
        if not os.path.isdir(percorso):
            raise cliente.Guasto(f"la cartella da condividere {percorso} non c'e'")
        if RISERVATA.is_relative_to(percorso):
            raise cliente.Guasto(f"{percorso} non si condivide: nell'ospite "
                                 f"{RISERVATA} e' sua")
    if not any(pathlib.Path(cartella_lavoro).is_relative_to(c) for c in condivise):
        raise cliente.Guasto(f"la cartella corrente {cartella_lavoro} non e' condivisa "
                             "con l'ospite, che ha solo: " + ", ".join(condivise))


def uscite_chiuse():
    """Vero, detto sull'altra uscita se c'e', quando il nostro standard
    output o error e' chiuso: il comando non avrebbe dove scrivere."""
    for fd, nome, altra in ((1, "lo standard output", 2), (2, "lo standard error", 1)):
        try:
            os.fstat(fd)
        except OSError:
            with contextlib.suppress(OSError):
                agente.scrivi_tutto(altra, f"ospite: {nome} e' chiuso: il comando "
                                    "nell'ospite non avrebbe dove scrivere (si apra, "
                                    "anche su /dev/null)\n".encode())
            return True
    return False


@contextlib.contextmanager
def prefisso_per_se(ambiente, condivise=()):
    """Il flock sul prefisso di Wine di ambiente, se c'e', per tutto il
    blocco; restituisce le cartelle che l'ospite copre con una sua copia in
    memoria.  Un prefisso che c'e' gia' lo usano piu' ospiti insieme, con
    il flock condiviso, ciascuno sotto la sua copia, dove restano le
    scritture del suo wineserver; uno che non c'e' lo fa un ospite solo,
    con il flock esclusivo, e chi arriva dopo aspetta.  Anche uno che
    contiene una delle cartelle condivise si tiene per se': la copia
    nasconderebbe la cartella, e cio' che il comando vi scrive.  Se durante
    l'attesa il prefisso e' stato fatto o tolto, si riprova."""
    prefisso = ambiente.get("WINEPREFIX")
    if not prefisso:
        yield []
        return
    blocco = prefisso.rstrip("/") + ".blocco"
    radice = os.path.join(os.path.abspath(prefisso), "")

    def da_coprire():
        return os.path.isdir(prefisso) and not any(
            os.path.join(os.path.abspath(condivisa), "").startswith(radice)
            for condivisa in condivise)
    while True:
        coperto = da_coprire()
        with contextlib.ExitStack() as pila:
            try:
                pila.enter_context(sistema.bloccato(
                    blocco, f"ospite: aspetto chi sta usando il prefisso {prefisso} "
                            f"(blocco {blocco})", condiviso=coperto))
            except sistema.Mancante as mancante:
                raise cliente.Guasto(f"WINEPREFIX={prefisso}: {mancante}") from None
            if da_coprire() == coperto:
                yield [prefisso] if coperto else []
                return


def nuova_corsa(cartella):
    """Una cartella corsa-* nuova, con il flock del suo descrittore, che
    resta aperto finche' vive questo processo; toglie prima quelle che
    nessuno tiene e che non sono state lasciate con un MOTIVO.  Con il
    blocco della cartella dell'ospite."""
    for vecchia in cartella.glob("corsa-*"):
        if (vecchia / MOTIVO).exists() or vecchia.is_symlink():
            continue
        # Una corsa che il suo cliente toglie ora, senza il blocco, sparisce
        # anche da sola.
        with contextlib.suppress(OSError):
            fd = os.open(vecchia, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                shutil.rmtree(vecchia)
            finally:
                os.close(fd)
    corsa = pathlib.Path(tempfile.mkdtemp(dir=cartella, prefix="corsa-"))
    fd = os.open(corsa, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    fcntl.flock(fd, fcntl.LOCK_SH)
    return corsa, fd


def ingresso_da_inoltrare():
    """Lo standard input, se c'e' e non e' un terminale."""
    try:
        if os.isatty(0):
            print("ospite: lo standard input e' un terminale, che l'ospite non "
                  "ha: il comando riceve un ingresso vuoto", file=sys.stderr, flush=True)
            return None
        os.fstat(0)
        return 0
    except OSError:
        return None


@contextlib.contextmanager
def entro(scadenza, guasto):
    """Il blocco with, interrotto da guasto all'istante scadenza
    (time.monotonic), anche in un'attesa."""
    if scadenza <= time.monotonic():
        raise guasto

    def scaduto(*_):
        raise guasto
    vecchio = signal.signal(signal.SIGALRM, scaduto)
    signal.setitimer(signal.ITIMER_REAL, max(scadenza - time.monotonic(), 1e-3))
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, vecchio)


@dataclasses.dataclass
class Esecuzione:
    """Che cosa chiede chi esegue ospite.py: la cartella dell'ospite, le
    cartelle condivise, il comando, l'istante (time.monotonic) oltre il
    quale ne' l'avvio ne' il comando vanno, i tempi dell'ospite
    (agente.Attese) e le interruzioni."""
    cartella: pathlib.Path
    condivise: list
    argv: list
    scadenza: float
    attese: agente.Attese
    interruzioni: cliente.Interruzioni


def esegui(esecuzione):
    """Avvia un ospite, vi esegue il comando e lo spegne; restituisce lo
    stato del comando.  Ne' il prefisso ne' l'avvio lo fanno partire dopo
    la scadenza."""
    cartella, condivise, argv = esecuzione.cartella, esecuzione.condivise, esecuzione.argv
    scadenza = esecuzione.scadenza
    cartella_lavoro = os.getcwd()
    controlla_condivise(condivise, cartella_lavoro)
    # Prima di prepara, che puo' scaricare il kernel.
    qemu = shutil.which("qemu-system-x86_64")
    if qemu is None:
        raise cliente.Guasto("manca qemu-system-x86_64 (pacchetto qemu-system-x86)")
    non_partito = cliente.Guasto(
        f"{argv[0]}: il comando non e' partito in {scadenza - time.monotonic():.0f} s"
        f"{cliente.NOTA_SCADENZA}, aspettando il prefisso di Wine o il sistema dell'ospite")
    uscita, errore = os.fstat(1), os.fstat(2)
    richiesta = {
        "argv": argv, "cartella": cartella_lavoro,
        "ambiente": cliente.ambiente_per_ospite(os.environ),
        "ingresso": ingresso_da_inoltrare() is not None,
        "unite": (uscita.st_dev, uscita.st_ino) == (errore.st_dev, errore.st_ino),
        "utente": [os.getuid(), os.getgid(), os.getgroups()],
        "condivise": condivise, "fattore": esecuzione.attese.fattore,
        # Anche quelle delle altre build: il loro kernel e il loro initramfs
        # gireranno da root in un altro ospite.
        "protette": sorted(set(sistema.cartelle_segnate(condivise)) | {str(cartella)})}
    with contextlib.ExitStack() as pila:
        try:
            # La cartella dell'ospite si dice sbagliata prima di aspettare
            # il prefisso.
            sistema.cartella_propria(cartella)
            with entro(scadenza, non_partito):
                richiesta["coperte"] = pila.enter_context(
                    prefisso_per_se(os.environ, condivise))
                with sistema.bloccata(cartella):
                    pronto = sistema.prepara(cartella, chiedi_ad_apt=False)
                    corsa, tenuta = nuova_corsa(cartella)
        except sistema.Mancante as mancante:
            raise cliente.Guasto(str(mancante)) from None
        pila.callback(os.close, tenuta)
        return avvia_qemu(esecuzione, qemu, pronto, richiesta, corsa)


def registra_misure(richiesta, inizio, tempi, cpu_prima):
    """Con ORDINA_MISURE, una cartella, vi scrive in un file suo quanto e'
    durata ogni fase dell'ospite e quanto processore ha usato qemu, per la
    prova ORDINA_PROVA (bench/costo_ospite.py)."""
    cartella = os.environ.get("ORDINA_MISURE")
    if not cartella:
        return
    fine = time.monotonic()
    figli = resource.getrusage(resource.RUSAGE_CHILDREN)
    pronto = tempi.get("pronto", fine)
    stato = tempi.get("stato", fine)
    misura = {"tipo": "ospite", "prova": os.environ.get("ORDINA_PROVA"),
              "argv": richiesta["argv"], "parete": fine - inizio,
              "avvio": pronto - inizio, "comando": stato - pronto, "arresto": fine - stato,
              "cpu": figli.ru_utime + figli.ru_stime - cpu_prima}
    with contextlib.suppress(OSError):
        with tempfile.NamedTemporaryFile("w", dir=cartella, prefix="ospite-",
                                         suffix=".json", delete=False) as file:
            json.dump(misura, file)


def avvia_qemu(esecuzione, qemu, pronto, richiesta, corsa):
    """qemu con il sistema pronto, nella cartella corsa, e la richiesta
    all'agente; lo stato del comando."""
    attese = esecuzione.attese
    inizio = time.monotonic()
    figli = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu_prima = figli.ru_utime + figli.ru_stime
    tempi = {}
    presa, sua = socket.socketpair()
    with presa, open(corsa / "qemu.log", "wb") as registro:
        with sua:
            processo = subprocess.Popen(
                [qemu] + argomenti_qemu(pronto, esecuzione.condivise, sua.fileno()),
                cwd=corsa, stdin=subprocess.DEVNULL, stdout=registro,
                stderr=subprocess.STDOUT, pass_fds=[sua.fileno()],
                # ^C e la fine del terminale, che arrivano a tutto il gruppo,
                # li riceve solo questo processo, che ferma l'ospite prima.
                process_group=0,
                preexec_fn=lambda genitore=os.getpid(): muori_con_il_genitore(genitore))
        fine_qemu = os.pidfd_open(processo.pid)
        try:
            stato = cliente.dialoga(
                cliente.Ospite(presa, fine_qemu, corsa, attese, esecuzione.interruzioni),
                richiesta, esecuzione.scadenza,
                cliente.Flussi(ingresso=0 if richiesta["ingresso"] else None), tempi)
            try:
                processo.wait(attese.spegnimento)
            except subprocess.TimeoutExpired:
                raise cliente.Guasto(f"l'ospite non si e' spento in {attese.spegnimento:g} s "
                                     "dalla fine del comando", corsa) from None
        except BaseException as errore:
            # La corsa resta, con il motivo; un guasto la nomina gia',
            # un'interruzione no.
            motivo = (str(errore) if isinstance(errore, cliente.Guasto)
                      else f"interrotto: {errore!r}")
            with contextlib.suppress(OSError):
                # Con i byte dei percorsi com'erano, anche non UTF-8.
                (corsa / MOTIVO).write_text(motivo + "\n", errors="surrogateescape")
            if not isinstance(errore, cliente.Guasto):
                with contextlib.suppress(OSError, ValueError):
                    print(f"ospite: console e registro di qemu restano in {corsa}",
                          file=sys.stderr, flush=True)
            raise
        finally:
            os.close(fine_qemu)
            if processo.poll() is None:
                processo.terminate()
                try:
                    processo.wait(attese.qemu)
                except subprocess.TimeoutExpired:
                    processo.kill()
                    processo.wait()
            registra_misure(richiesta, inizio, tempi, cpu_prima)
    if processo.returncode != 0:
        raise cliente.Guasto(f"qemu e' finito con {processo.returncode}", corsa)
    shutil.rmtree(corsa)
    return stato


def numero_da(opzione, testo, valido, cosa):
    """Il numero di un'opzione, o l'uscita con il motivo, in una riga."""
    try:
        numero = float(testo)
    except ValueError:
        numero = math.nan
    if not valido(numero):
        sys.exit(f"ospite: {opzione} {testo!r}: vuole {cosa}")
    return numero


def principale(argomenti, interruzioni):
    inizio = time.monotonic()
    if uscite_chiuse():
        return 1
    if argomenti[:1] == ["prepara"] and len(argomenti) == 2:
        cartella = pathlib.Path(argomenti[1]).resolve()
        try:
            with sistema.bloccata(sistema.cartella_propria(cartella)):
                # Qui gli avvisi sono cio' che si chiede: la configurazione
                # li mostra.
                sistema.prepara(cartella, avvisi=sys.stdout)
        except sistema.Mancante as mancante:
            sys.exit(f"ospite: {mancante}")
        return 0
    opzioni = {"--attesa": str(ATTESA), "--fattore": str(agente.FATTORE_OSPITE)}
    while argomenti[:1] and argomenti[0] in opzioni:
        opzioni[argomenti[0]] = argomenti[1] if len(argomenti) > 1 else ""
        del argomenti[:2]
    minimo = agente.FATTORE_OSPITE
    attese = agente.Attese(numero_da(
        "--fattore", opzioni["--fattore"], lambda fattore: minimo <= fattore < math.inf,
        f"il fattore delle attese, come ORDINA_FATTORE_ATTESE: un numero da {minimo} "
        f"in su, perche' l'ospite e' emulato ({minimo} a riposo)"))
    if attese.fermata >= ATTESA_LIMITE:
        sys.exit(f"ospite: --fattore {opzioni['--fattore']!r}: troppo grande: la fermata "
                 f"dell'ospite ({attese.fermata:.0f} s) non sta in una settimana, "
                 f"il massimo di --attesa ({ATTESA_LIMITE} s)")
    attesa = numero_da("--attesa", opzioni["--attesa"],
                       lambda attesa: attese.fermata < attesa <= ATTESA_LIMITE,
                       f"i secondi che il cliente ha in tutto, dalla sua partenza: un "
                       f"numero maggiore di {attese.fermata:g} (quanto serve a fermare "
                       f"l'ospite) e al piu' {ATTESA_LIMITE} (una settimana)")
    if "--" not in argomenti:
        sys.exit(__doc__)
    separatore = argomenti.index("--")
    if separatore < 1 or separatore == len(argomenti) - 1:
        sys.exit(__doc__)
    cartella = pathlib.Path(argomenti[0]).resolve()
    # Ogni cartella dopo quelle che la contengono, che altrimenti la
    # coprirebbero.
    condivise = sorted({str(pathlib.Path(c).resolve()) for c in argomenti[1:separatore]})
    # Fermato (ctest, ^C, la fine della sessione), ferma prima il suo
    # ospite.
    interruzioni.arma(attese.fermata)
    return esegui(Esecuzione(cartella, condivise, argomenti[separatore + 1:],
                             inizio + attesa - attese.fermata, attese, interruzioni))


def motivo_di(errore):
    """Il motivo per cui ospite.py si ferma, in una riga; un errore del
    sistema (una cartella di un altro, il disco pieno o in sola lettura)
    nomina il percorso."""
    if isinstance(errore, cliente.Guasto):
        return f"ospite: {errore}"
    if isinstance(errore, cliente.UscitaChiusa):
        return (f"ospite: le uscite di questo comando non si scrivono piu' "
                f"({errore}): ho fermato l'ospite")
    percorsi = [os.fsdecode(percorso) for percorso in (errore.filename, errore.filename2)
                if percorso is not None]
    return ": ".join(["ospite", errore.strerror or str(errore), *percorsi])


if __name__ == "__main__":
    interruzioni = cliente.Interruzioni()
    try:
        sys.exit(principale(sys.argv[1:], interruzioni))
    except KeyboardInterrupt:
        # ^C prima che le interruzioni siano armate (prepara, le opzioni):
        # non c'e' ancora un ospite da fermare.
        with contextlib.suppress(OSError, ValueError):
            print("ospite: SIGINT: interrotto, prima di avviare un ospite",
                  file=sys.stderr, flush=True)
        sys.exit(128 + signal.SIGINT)
    except (cliente.Guasto, cliente.UscitaChiusa, OSError) as errore:
        messaggio = motivo_di(errore)
        # Un segnale arrivato durante la fermata da' lo stato, come prima.
        if interruzioni.primo is not None:
            with contextlib.suppress(OSError, ValueError):
                print(messaggio, file=sys.stderr, flush=True)
            sys.exit(128 + interruzioni.primo)
        sys.exit(messaggio)
