"""Il sistema ospite in cui girano le prove del programma a 32 bit dove il
kernel di questa macchina rifiuta i programmi a 32 bit: un Debian amd64 con
il suo kernel, sotto qemu-system-x86_64 emulato (TCG).

Uso: ospite.py immagine
     ospite.py avvia CARTELLA CONDIVISA... [-- AVVIO...]
     ospite.py esegui CARTELLA COMANDO...
     ospite.py arresta CARTELLA

immagine fa l'immagine se manca o non e' intera (crea_immagine.sh, in
~/.cache/ordina, con il nome dato dall'impronta della ricetta), dicendo
fase per fase che cosa fa.  avvia fa lo stesso, poi avvia l'ospite con le
cartelle CONDIVISA agli stessi percorsi che hanno qui, vi esegue il comando
AVVIO (l'avvio di Wine; senza, true) e attende che sia finito.  CARTELLA,
nella build, tiene la porta, il pid, il lucchetto e il registro della
console dell'ospite: un ospite per cartella.  esegui vi
esegue un comando, nella cartella corrente e con le variabili di Wine di chi
lo chiede, gli passa lo standard input e ne restituisce uscite e stato.
arresta lo ferma; se il ctest che l'ha avviato finisce prima, comunque
finisca, l'ospite si ferma da se'.

Le variabili di Wine le da' chi chiama (cmake/moduli/lancio_windows.cmake),
e passano nell'ospite tranne i percorsi.

Ogni guasto, qui o nell'ospite, finisce subito con un messaggio che dice la
causa e le ultime righe della console dell'ospite.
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
import subprocess
import sys
import tempfile
import time
import uuid

# I messaggi sulla porta, come li legge l'agente.
import agente

RICETTA = pathlib.Path(__file__).resolve().parent
FILE_IMMAGINE = ("vmlinuz", "initrd.img", "disco.img")
# Sotto TCG, con la macchina carica, l'avvio di Wine puo' essere parecchie
# volte piu' lento che a riposo; qemu che non crea la sua porta, no.
ATTESA_AVVIO = 1200
ATTESA_PORTA = 60
ATTESA_COMANDO = 3600
# Dentro vale solo cio' che serve alle prove: le variabili di Wine, fuori
# dai percorsi di qui (il prefisso dell'ospite e' il suo), e poche altre.
# Mai LD_* (eatmydata, faketime) ne' la lingua di qui, che l'ospite non ha.
NOMI_INOLTRATI = {"TERM", "TZ", "SOURCE_DATE_EPOCH"}
WINE_SOLO_QUI = {"WINEPREFIX", "WINESERVER", "WINELOADER", "WINEDLLPATH"}
RIGHE_CONSOLE = 15
# Senza un comando di avvio, l'ospite e' pronto quando ne esegue uno vuoto.
NESSUN_AVVIO = ("true",)
# Il kernel o l'initramfs che non arrivano all'init dell'ospite: se l'init
# non ha scritto nulla, e' l'immagine che non avvia.
SEGNI_AVVIO_MANCATO = ("Kernel panic", "ALERT!", "(initramfs)",
                       "VFS: Unable to mount root", "No working init found")
SEGNI_CONSOLE = ("init-ordina:", "Rebooting automatically") + SEGNI_AVVIO_MANCATO


class Guasto(Exception):
    """Un guasto dell'ospite o di chi lo usa; con la cartella, il messaggio
    mostra anche la fine della console dell'ospite."""

    def __init__(self, causa, cartella=None):
        if cartella is not None:
            console = cartella / "console.log"
            try:
                righe = console.read_text(errors="replace").splitlines()
            except OSError:
                righe = ["(nessuna console)"]
            # Le righe che dicono che cosa e' successo, anche se dopo il
            # kernel ha scritto molto altro.
            notevoli = [riga for riga in righe[:-RIGHE_CONSOLE]
                        if any(segno in riga for segno in SEGNI_CONSOLE)]
            if notevoli:
                causa += ("\nnella console dell'ospite:\n"
                          + "\n".join(notevoli[-RIGHE_CONSOLE:]))
            causa += (f"\nultime righe della console dell'ospite ({console}):\n"
                      + "\n".join(righe[-RIGHE_CONSOLE:]))
        super().__init__(causa)


def ambiente_per_ospite(ambiente):
    return {nome: valore for nome, valore in ambiente.items()
            if nome in NOMI_INOLTRATI
            or (nome.startswith("WINE") and nome not in WINE_SOLO_QUI)}


def argomenti_qemu(cartella, condivise, salva):
    """Le opzioni di qemu, da eseguire in cartella, dove immagine/ porta ai
    file dell'immagine e ci sono la porta e la console.
    I percorsi non passano mai dalla riga di comando del kernel, e nelle
    opzioni di qemu le virgole si raddoppiano."""
    riga = ("root=/dev/vda rw console=ttyS0 quiet init=/sbin/init-ordina "
            "panic=-1 oops=panic")
    # Sotto qemu 7.2, con SMAP il kernel dell'ospite uccide i processi a 32
    # bit di Wine.
    argomenti = [
        "-nodefaults", "-no-user-config", "-no-reboot", "-display", "none",
        "-accel", "tcg", "-cpu", "max,smap=off", "-smp", "2", "-m", "2G",
        "-serial", "file:console.log",
        "-kernel", "immagine/vmlinuz", "-initrd", "immagine/initrd.img",
        "-append", riga,
        "-drive", "file=immagine/disco.img,if=virtio,format=raw,"
                  f"snapshot={'off' if salva else 'on'}",
        "-device", "virtio-serial-pci",
        "-chardev", "socket,id=agente,path=porta,server=on,wait=off",
        "-device", "virtserialport,chardev=agente,name=ordina"]
    for etichetta, percorso in [("ordina", cartella)] + [
            (f"condivisa{numero}", percorso)
            for numero, percorso in enumerate(condivise)]:
        percorso = str(percorso).replace(",", ",,")
        argomenti += [
            "-fsdev", f"local,id={etichetta},path={percorso},security_model=none",
            "-device", f"virtio-9p-pci,fsdev={etichetta},mount_tag={etichetta}"]
    return argomenti


def cache():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return pathlib.Path(base) / "ordina"


def lucchetto(percorso, modo):
    """Un flock su percorso; se il file e' di un altro utente (root che ha
    fatto l'immagine), basta poterlo leggere."""
    try:
        fd = os.open(percorso, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except PermissionError:
        fd = os.open(percorso, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, modo)
    except BaseException:
        os.close(fd)
        raise
    return fd


def intera(cartella):
    """Un'immagine conta solo se il segno, scritto per ultimo, c'e' e dice
    le dimensioni che i suoi file hanno ancora."""
    try:
        segno = json.loads((cartella / "intera").read_text())
        return all((cartella / nome).stat().st_size == segno[nome]
                   for nome in FILE_IMMAGINE)
    except (OSError, ValueError, KeyError, TypeError):
        return False


def rimuovi(cartella):
    """Toglie un'immagine, anche a meta', con la radice temporanea che la
    sua ricetta puo' aver lasciato."""
    try:
        togli_radice(pathlib.Path((cartella / "tmp").read_text()))
    except OSError:
        pass
    try:
        shutil.rmtree(cartella)
    except FileNotFoundError:
        pass
    except OSError as errore:
        raise Guasto(f"non posso togliere {cartella}: {errore}; la tolga chi "
                     f"l'ha fatta (sudo rm -r '{cartella}')") from None


def togli_vecchie(pronta):
    """Le immagini di altre ricette occupano solo spazio, ma un'altra build
    (un altro ramo) puo' averne una in uso: quella resta."""
    for vecchia in cache().glob("ospite-*"):
        if vecchia == pronta or not vecchia.is_dir():
            continue
        try:
            in_uso = lucchetto(vecchia / "in_uso", fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            continue
        except OSError:
            in_uso = None
        try:
            rimuovi(vecchia)
        except Guasto as guasto:
            print(f"ospite: {guasto}", flush=True)
        finally:
            if in_uso is not None:
                os.close(in_uso)


def immagine(guasta=False):
    """La cartella dell'immagine della ricetta di adesso, fatta qui se manca
    o non e' intera, e un flock condiviso che la tiene finche' si usa.
    Con guasta, quella che c'e' non ha avviato l'ospite: si rifa'."""
    pronta = cache() / ("ospite-" + hashlib.sha256(
        (RICETTA / "crea_immagine.sh").read_bytes()
        + (RICETTA / "init").read_bytes()).hexdigest()[:16])
    try:
        cache().mkdir(parents=True, exist_ok=True)
        generale = lucchetto(cache() / "ospite.lock", fcntl.LOCK_EX)
    except OSError as errore:
        raise Guasto(f"non posso usare {cache()}: {errore}") from None
    try:
        if guasta:
            print(f"ospite: l'immagine in {pronta} non avvia l'ospite: "
                  "la tolgo e la rifaccio", flush=True)
            rimuovi(pronta)
        elif pronta.exists() and not intera(pronta):
            print(f"ospite: l'immagine in {pronta} non e' intera: la tolgo "
                  "e la rifaccio", flush=True)
            rimuovi(pronta)
        if not pronta.exists():
            togli_vecchie(pronta)
            crea(pronta)
        return pronta, lucchetto(pronta / "in_uso", fcntl.LOCK_SH)
    finally:
        os.close(generale)


def muori_con_chi_avvia(segnale=signal.SIGKILL):
    """Nel figlio, prima di exec: se chi l'ha avviato muore, anche lui."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, segnale)


def guardiano(gruppo, chi_fa):
    """Un processo che, se muore chi fa l'immagine (ctest l'ha ucciso allo
    scadere del tempo), ferma tutto il gruppo della ricetta: prima con
    SIGTERM, poi con SIGKILL.  Niente resta orfano a lavorare senza
    lucchetto; la radice temporanea rimasta la toglie la volta dopo."""
    pid = os.fork()
    if pid:
        return pid
    try:
        # Bloccato, il segnale resta in attesa anche se arriva subito.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        muori_con_chi_avvia(signal.SIGTERM)
        if os.getppid() == chi_fa:
            signal.sigwait({signal.SIGTERM})
        os.killpg(gruppo, signal.SIGTERM)
        scadenza = time.monotonic() + 30
        while time.monotonic() < scadenza:
            time.sleep(0.5)
            os.killpg(gruppo, 0)
        os.killpg(gruppo, signal.SIGKILL)
    except ProcessLookupError:
        pass
    finally:
        os._exit(0)


def fase(titolo, comando, registro, ambiente):
    """Una fase della ricetta, con le sue righe anche qui mentre lavora e
    quanto e' durata."""
    print(f"ospite: {titolo}", flush=True)
    inizio = time.monotonic()
    with subprocess.Popen(comando, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, start_new_session=True,
                          env=ambiente) as processo:
        custode = guardiano(processo.pid, os.getpid())
        try:
            for riga in processo.stdout:
                registro.write(riga)
                registro.flush()
                print("ospite:   " + riga.decode(errors="replace").rstrip(), flush=True)
        except BaseException:
            # Ctrl+C o un errore qui: la ricetta non va avanti da sola.
            os.killpg(processo.pid, signal.SIGTERM)
            raise
        finally:
            processo.wait()
            os.kill(custode, signal.SIGKILL)
            os.waitpid(custode, 0)
    if processo.returncode != 0:
        raise Guasto(f"{titolo}: finito con {processo.returncode}, vedi {registro.name}")
    print(f"ospite: {titolo}: fatto in {time.monotonic() - inizio:.0f} s", flush=True)


def prepara_wine(nuova, registro):
    """Il prefisso di Wine si prepara una volta, con le scritture tenute nel
    disco.  Sotto carico wineboot puo' fallire per caso: si riprova una
    volta, e il suo motivo resta nel registro (niente WINEDEBUG=-all)."""
    titolo = "il prefisso di Wine, nell'ospite"
    print(f"ospite: {titolo}", flush=True)
    inizio = time.monotonic()
    cartella = nuova / "preparazione"
    cartella.mkdir()
    os.symlink(nuova, cartella / "immagine")
    processo = subprocess.Popen(comando_qemu(cartella, [], salva=True), cwd=cartella,
                                stdin=subprocess.DEVNULL, preexec_fn=muori_con_chi_avvia)
    try:
        attendi_porta(cartella, processo.poll)
        ambiente = {nome: valore for nome, valore
                    in ambiente_per_ospite(os.environ).items() if nome != "WINEDEBUG"}
        for tentativo in (1, 2):
            stato = esegui(cartella, ["sh", "-c", "wine64 wineboot -i && wineserver -w"],
                           "/", ambiente, ATTESA_AVVIO, uscite=(registro, registro))
            if stato == 0:
                break
            print(f"ospite: wineboot nell'ospite e' finito con {stato} "
                  f"(tentativo {tentativo}), vedi {registro.name}", flush=True)
        else:
            raise Guasto(f"{titolo}: wineboot non riuscito, vedi {registro.name}",
                         cartella)
        manda(connetti(cartella), b"S")
        try:
            processo.wait(timeout=120)
        except subprocess.TimeoutExpired:
            raise Guasto(f"{titolo}: l'ospite non si e' spento", cartella) from None
    finally:
        if processo.poll() is None:
            processo.kill()
            processo.wait()
    print(f"ospite: {titolo}: fatto in {time.monotonic() - inizio:.0f} s", flush=True)


def crea(pronta):
    nuova = pronta.with_name(pronta.name + ".nuova")
    rimuovi(nuova)
    if os.geteuid() != 0 and not unshare_possibile():
        raise Guasto(
            "mmdebstrap fa l'immagine senza root solo dove gli spazi dei nomi "
            "utente sono permessi, e qui non lo sono.  La faccia root per "
            f"questo utente:\n  sudo env XDG_CACHE_HOME='{cache().parent}' "
            f"python3 '{pathlib.Path(__file__).resolve()}' immagine")
    nuova.mkdir()
    # La radice temporanea di mmdebstrap, fuori dalla casa dell'utente (che
    # lo spazio dei nomi potrebbe non attraversare) e con un nome scritto
    # qui: se la ricetta viene uccisa, la volta dopo si toglie.
    radice = pathlib.Path(tempfile.mkdtemp(prefix="ordina-ospite-"))
    radice.chmod(0o755)
    (nuova / "tmp").write_text(str(radice))
    inizio = time.monotonic()
    try:
        with open(nuova / "crea.log", "wb") as registro:
            print(f"ospite: creo l'immagine in {pronta} (registro: {registro.name}); "
                  "la prima volta ci vuole da qualche minuto a mezz'ora", flush=True)
            fase("il sistema Debian, con mmdebstrap",
                 ["sh", RICETTA / "crea_immagine.sh", nuova], registro,
                 dict(os.environ, TMPDIR=str(radice)))
            prepara_wine(nuova, registro)
    finally:
        togli_radice(radice)
    shutil.rmtree(nuova / "preparazione")
    (nuova / "in_uso").touch()
    (nuova / "intera").write_text(json.dumps(
        {nome: (nuova / nome).stat().st_size for nome in FILE_IMMAGINE}))
    os.rename(nuova, pronta)
    print(f"ospite: immagine fatta in {time.monotonic() - inizio:.0f} s", flush=True)


def togli_radice(radice):
    """Senza root, cio' che mmdebstrap lascia e' degli utenti del suo spazio
    dei nomi: lo toglie li' dentro, e il resto qui."""
    shutil.rmtree(radice, ignore_errors=True)
    if radice.exists() and os.geteuid() != 0:
        subprocess.run(["mmdebstrap", "--unshare-helper", "find", str(radice),
                        "-mindepth", "2", "-delete"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(radice, ignore_errors=True)
    if radice.exists():
        print(f"ospite: non riesco a togliere {radice}", flush=True)


def unshare_possibile():
    return subprocess.run(["unshare", "--user", "--map-root-user", "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          check=False).returncode == 0


def comando_qemu(cartella, condivise, salva=False):
    """Prepara la cartella dell'ospite, dove qemu trova l'immagine
    (immagine/) e l'init dell'ospite la lista delle cartelle condivise e
    l'agente, e da' il comando di qemu, da eseguire li'.  Una porta rimasta
    da prima sembrerebbe quella del nuovo: si toglie qui, prima di avviarlo."""
    for percorso in condivise:
        if "\n" in percorso:
            raise Guasto(f"un percorso condiviso contiene un a capo: {percorso!r}")
    qemu = shutil.which("qemu-system-x86_64")
    if qemu is None:
        raise Guasto("manca qemu-system-x86_64: installare il pacchetto qemu-system-x86")
    (cartella / "condivise").write_text("".join(p + "\n" for p in condivise))
    shutil.copy(RICETTA / "agente.py", cartella / "agente.py")
    (cartella / "porta").unlink(missing_ok=True)
    (cartella / "console.log").unlink(missing_ok=True)
    return [qemu] + argomenti_qemu(cartella, condivise, salva)


def attendi_porta(cartella, stato_qemu):
    """qemu crea la porta appena parte: fino ad allora non c'e' a chi
    parlare.  stato_qemu() e' None finche' qemu c'e'."""
    scadenza = time.monotonic() + ATTESA_PORTA
    while not (cartella / "porta").exists():
        if stato_qemu() is not None:
            raise Guasto(f"qemu e' finito subito, vedi {cartella / 'qemu.log'}",
                         cartella)
        if time.monotonic() > scadenza:
            raise Guasto(f"qemu non ha creato la sua porta in {ATTESA_PORTA} s",
                         cartella)
        time.sleep(0.05)


def connetti(cartella):
    presa = socket.socket(socket.AF_UNIX)
    # Il percorso relativo: quello intero puo' superare i 108 byte di una
    # presa unix.
    cartella_corrente = os.getcwd()
    os.chdir(cartella)
    try:
        presa.connect("porta")
    except OSError as errore:
        raise Guasto(f"nessun ospite avviato in {cartella}: {errore}") from None
    finally:
        os.chdir(cartella_corrente)
    return presa


def manda(presa, tipo, dati=b""):
    presa.sendall(agente.INTESTAZIONE.pack(tipo, len(dati)) + dati)


def esegui(cartella, argv, cartella_lavoro, ambiente, attesa, ingresso=None,
           unite=False, uscite=(sys.stdout.buffer, sys.stderr.buffer)):
    """Esegue argv nell'ospite e ne restituisce lo stato.  ingresso e' un
    descrittore da inoltrare come standard input (None: vuoto); con unite,
    standard error finisce nello standard output, nell'ordine in cui il
    comando li scrive."""
    identificativo = uuid.uuid4().hex
    richiesta = json.dumps({
        "id": identificativo, "argv": argv, "cartella": cartella_lavoro,
        "ambiente": ambiente, "ingresso": ingresso is not None,
        "unite": unite}).encode()
    scadenza = time.monotonic() + attesa
    ricevuto = b""
    accettato = False
    with connetti(cartella) as presa:
        da_leggere = [presa] + ([ingresso] if ingresso is not None else [])
        try:
            manda(presa, b"R", richiesta)
            while True:
                resta = scadenza - time.monotonic()
                if resta <= 0:
                    raise Guasto(f"{argv[0]}: nessuna risposta dall'ospite in "
                                 f"{attesa} s", cartella)
                pronti = select.select(da_leggere, [], [], resta)[0]
                if ingresso in pronti:
                    dati = os.read(ingresso, 65536)
                    manda(presa, b"0", dati)
                    if not dati:
                        da_leggere.remove(ingresso)
                if presa not in pronti:
                    continue
                parte = presa.recv(65536)
                if not parte:
                    raise Guasto("l'ospite ha chiuso la porta: qemu e' finito",
                                 cartella)
                messaggi, ricevuto = agente.separa(ricevuto + parte)
                for tipo, corpo in messaggi:
                    if tipo == b"A":
                        accettato = corpo.decode() == identificativo
                    elif not accettato:
                        continue
                    elif tipo == b"F":
                        return int(corpo)
                    elif tipo in (b"1", b"2"):
                        uscita = uscite[0] if tipo == b"1" else uscite[1]
                        uscita.write(corpo)
                        uscita.flush()
        except ConnectionError as errore:
            raise Guasto(f"l'ospite ha chiuso la porta: {errore}", cartella) from None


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


def ferma(pid):
    """Ferma un qemu che non e' figlio di chi chiama: il suo sorvegliante
    lo raccoglie appena finisce."""
    try:
        os.kill(pid, signal.SIGTERM)
        scadenza = time.monotonic() + 30
        while time.monotonic() < scadenza:
            os.kill(pid, 0)
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def arresta(cartella):
    """Ferma l'ospite di questa cartella, se l'ha avviato lo stesso ctest:
    quello di un altro ctest nella stessa cartella resta."""
    stato = leggi_stato(cartella)
    pid = qemu_di(cartella)
    if pid is None:
        return
    if stato.get("ctest") not in (os.getppid(), None) and \
            pathlib.Path(f"/proc/{stato['ctest']}").exists():
        print(f"ospite: l'ospite in {cartella} e' di un altro ctest "
              f"(pid {stato['ctest']}): lo lascio", flush=True)
        return
    ferma(pid)
    # Finito qemu, il sorvegliante lascia la cartella: la prossima prova la
    # trova libera.
    os.close(lucchetto(cartella / "lucchetto", fcntl.LOCK_EX))


def sorveglia(cartella, comando, chi_avvia):
    """Nel processo che resta, che tiene i lucchetti della cartella e
    dell'immagine: qemu vive finche' vivono lui e chi ha avviato l'ospite."""
    os.setsid()
    with open(cartella / "qemu.log", "w") as registro:
        processo = subprocess.Popen(comando, cwd=cartella, stdin=subprocess.DEVNULL,
                                    stdout=registro, stderr=subprocess.STDOUT,
                                    preexec_fn=muori_con_chi_avvia)
    (cartella / "qemu.json").write_text(
        json.dumps({"qemu": processo.pid, "ctest": chi_avvia}))
    try:
        attesa = os.pidfd_open(chi_avvia)
    except ProcessLookupError:
        attesa = None
    while attesa is not None and processo.poll() is None:
        if select.select([attesa], [], [], 0.5)[0]:
            break
    processo.terminate()
    try:
        processo.wait(timeout=30)
    except subprocess.TimeoutExpired:
        processo.kill()
        processo.wait()


def avvia_sorvegliato(cartella, condivise, chi_avvia):
    """Il sorvegliante, in un processo a se'; restituisce quando qemu ha
    creato la sua porta."""
    comando = comando_qemu(cartella, condivise)
    sorvegliante = os.fork()
    if sorvegliante == 0:
        # Non tiene aperti i flussi di chi ha avviato: ctest li aspetterebbe.
        nulla = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(nulla, fd)
        try:
            sorveglia(cartella, comando, chi_avvia)
        finally:
            os._exit(0)

    def stato_qemu():
        pid, stato = os.waitpid(sorvegliante, os.WNOHANG)
        return None if pid == 0 else stato
    attendi_porta(cartella, stato_qemu)


def avvia(cartella, condivise, avvio=NESSUN_AVVIO):
    for condivisa in condivise:
        if not os.path.isdir(condivisa):
            raise Guasto(f"la cartella da condividere {condivisa} non c'e'")
    cartella.mkdir(parents=True, exist_ok=True)
    try:
        lucchetto(cartella / "lucchetto", fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        stato = leggi_stato(cartella)
        raise Guasto(f"l'ospite di {cartella} e' gia' in uso da un altro ctest "
                     f"(pid {stato.get('ctest')}): attendere che finisca") from None
    # Un qemu rimasto da una volta precedente, senza piu' sorvegliante.
    pid = qemu_di(cartella)
    if pid is not None:
        ferma(pid)
    (cartella / "qemu.json").unlink(missing_ok=True)
    chi_avvia = os.getppid()
    inizio = time.monotonic()
    guasta = False
    while True:
        immagine_, in_uso = immagine(guasta)
        (cartella / "immagine").unlink(missing_ok=True)
        os.symlink(immagine_, cartella / "immagine")
        avvia_sorvegliato(cartella, condivise, chi_avvia)
        os.close(in_uso)
        try:
            stato = esegui(cartella, list(avvio), "/",
                           ambiente_per_ospite(os.environ), ATTESA_AVVIO)
        except Guasto:
            # Se l'init dell'ospite non e' mai partito, e' l'immagine che non
            # avvia: si rifa' una volta.
            try:
                console = (cartella / "console.log").read_text(errors="replace")
            except OSError:
                console = ""
            if guasta or "init-ordina:" in console or \
                    not any(segno in console for segno in SEGNI_AVVIO_MANCATO):
                raise
            guasta = True
            pid = qemu_di(cartella)
            if pid is not None:
                ferma(pid)
            continue
        print(f"ospite: pronto in {time.monotonic() - inizio:.0f} s", flush=True)
        return stato


def esegui_qui(cartella, argv):
    """esegui dalla riga di comando: la cartella corrente deve essere
    condivisa, lo standard input si inoltra (un terminale no: l'ospite non
    ne ha, e il comando riceve un ingresso vuoto)."""
    cartella_lavoro = os.getcwd()
    try:
        condivise = (cartella / "condivise").read_text().splitlines()
    except OSError:
        raise Guasto(f"nessun ospite avviato in {cartella}") from None
    if not any(pathlib.Path(cartella_lavoro).is_relative_to(c) for c in condivise):
        raise Guasto(f"la cartella corrente {cartella_lavoro} non e' condivisa "
                     "con l'ospite, che ha solo: " + ", ".join(condivise))
    ingresso = None
    try:
        if os.isatty(0):
            print("ospite: lo standard input e' un terminale, che l'ospite non "
                  "ha: il comando riceve un ingresso vuoto", file=sys.stderr, flush=True)
        else:
            os.fstat(0)
            ingresso = 0
    except OSError:
        pass
    uscita, errore = os.fstat(1), os.fstat(2)
    unite = (uscita.st_dev, uscita.st_ino) == (errore.st_dev, errore.st_ino)
    return esegui(cartella, argv, cartella_lavoro,
                  ambiente_per_ospite(os.environ), ATTESA_COMANDO,
                  ingresso=ingresso, unite=unite)


def principale(argomenti):
    if argomenti == ["immagine"]:
        os.close(immagine()[1])
        return 0
    if len(argomenti) < 2:
        sys.exit(__doc__)
    azione, cartella = argomenti[0], pathlib.Path(argomenti[1]).resolve()
    if azione == "avvia":
        condivise, avvio = argomenti[2:], NESSUN_AVVIO
        if "--" in condivise:
            separatore = condivise.index("--")
            condivise, avvio = condivise[:separatore], condivise[separatore + 1:]
        return avvia(cartella, [str(pathlib.Path(c).resolve()) for c in condivise],
                     avvio)
    if azione == "esegui" and len(argomenti) > 2:
        return esegui_qui(cartella, argomenti[2:])
    if azione == "arresta":
        arresta(cartella)
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    try:
        sys.exit(principale(sys.argv[1:]))
    except Guasto as guasto:
        sys.exit(f"ospite: {guasto}")
