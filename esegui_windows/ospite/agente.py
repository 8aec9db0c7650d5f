"""L'agente del sistema ospite: esegue un solo comando, quello che gli manda
ospite.py, fuori, attraverso la porta virtio-serial "ordina", gli passa lo
standard input che riceve e gli rimanda standard output, standard error e
lo stato di uscita.  Poi ferma ogni processo rimasto, scrive sui dischi
cio' che resta in memoria e smonta le cartelle condivise: solo allora
manda lo stato, e init spegne l'ospite.  Lo stesso se fuori chiedono di
fermare il comando, o se ne vanno.

L'agente viaggia nell'initramfs e gira come root dell'ospite: monta le
cartelle condivise, chiude in sola lettura le cartelle dell'ospite, copre
le cartelle coperte (il prefisso di Wine, che piu' ospiti usano insieme)
con una copia in memoria, e
avvia il comando come l'utente che, fuori, l'ha chiesto, con una casa sua
in /run/casa.  Se chi l'ha chiesto se ne va, il comando si uccide con
tutto il suo gruppo di processi.  Una richiesta sbagliata riceve un
errore, con stato 127.

Messaggi, ciascuno un tipo di un byte e una lunghezza: da dentro P
(pronto: l'ospite e' arrivato fin qui), 1 e 2 (le uscite), A (avanti:
l'ingresso ricevuto e' tutto nel comando) e F (lo stato); da fuori R (la
richiesta, in JSON), 0 (standard input; vuoto, la fine) e T (termina il
comando).  Fuori si manda un pezzo d'ingresso alla volta, il prossimo dopo
A: l'ingresso arriva quanto il comando lo legge.  Chi sta fuori usa
messaggio() e separa() di qui.

Uso: agente.py      nell'ospite, come lo avvia init; altrove non fa nulla
     agente.py -    per le prove: la porta e' lo standard input, niente da
                    montare ne' da fermare, e il comando gira come chi
                    esegue l'agente
"""

import glob
import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time

INTESTAZIONE = struct.Struct("!cI")
CASA = "/run/casa"
# Le copie in memoria delle cartelle coperte, e il nome del loro montaggio.
COPIE = "/run/copie"
COPIA = "copia-in-memoria"
# Il resto dell'ambiente lo sceglie chi chiede, fra le variabili che
# valgono anche qui.
AMBIENTE = {"HOME": CASA, "LANG": "C.UTF-8", "PATH": "/usr/local/bin:/usr/bin:/bin"}
# Nella riga di comando del kernel solo dell'ospite (ospite.py).
SEGNO_OSPITE = "ordina_ospite=1"


# Il fattore della strada dell'ospite (cmake/moduli/attese.cmake): sotto
# l'emulazione, a riposo, ogni cosa dura circa dieci volte che qui.
FATTORE_OSPITE = 10


class Attese:
    """I tempi di un ospite, in secondi, tutti qui perche' si sommano: questo
    file viaggia da solo nell'initramfs, e ospite.py e cliente.py lo
    importano.  fattore e' ORDINA_FATTORE_ATTESE, lo stesso numero che
    ctest da' alle prove e ospite.py riceve con --fattore: moltiplica i
    tempi a riposo di questa macchina, e sulla strada dell'ospite e'
    FATTORE_OSPITE (l'emulazione) per la lentezza della macchina
    (ORDINA_LENTEZZA della configurazione).
    Ognuno e' quindi il suo numero a riposo sotto l'emulazione per
    fattore / FATTORE_OSPITE: una macchina lenta allunga anche l'avvio e
    la fermata dell'ospite, mai li accorcia, e una fermata che ha il suo
    tempo non perde nulla.

    Dentro, da quando fuori chiedono di fermare il comando (T) allo stato
    (F), al piu' agente: il comando ha termina dal suo SIGTERM, poi le sue
    uscite flussi per chiudersi; gli altri processi (wineserver scrive il
    registro di Wine) rimasti dal loro SIGTERM e uccisi dal SIGKILL; una
    cartella condivisa occupata si riprova a smontare per smonta.  Fuori,
    il cliente: dal T aspetta che qemu finisca al piu' arresto, cioe'
    l'agente e, con la macchina carica, sync e spegnimento.  Da F, che
    arriva a cartelle gia' smontate, l'ospite ha spegnimento per
    spegnersi.  Qemu ancora acceso dopo l'uno o l'altro ha SIGTERM e qemu,
    poi SIGKILL.  fermata e' la fermata intera, da quando il cliente
    smette a quando finisce, per qualunque motivo smetta: il piu' lungo
    dei due cammini.  pronto va dall'avvio di qemu all'agente pronto: a
    riposo 3-7 s, con la macchina carica anche quattro volte tanto.

    L'attesa di ospite.py (--attesa) conta dal suo avvio: l'attesa del
    prefisso, l'avvio dell'ospite e il comando finiscono fermata prima
    della sua fine, perche' la fermata resti dentro.  Il limite di ctest ne
    lascia un altro po', per l'avvio e l'uscita di Python
    (cmake/moduli/attese.cmake)."""

    def __init__(self, fattore=FATTORE_OSPITE):
        def emulati(secondi):
            return secondi * fattore / FATTORE_OSPITE
        self.fattore = fattore
        self.termina = emulati(10)
        self.flussi = emulati(2)
        self.rimasti = emulati(20)
        self.uccisi = emulati(5)
        self.smonta = emulati(30)
        self.agente = self.termina + self.flussi + self.rimasti + self.uccisi + self.smonta
        self.arresto = self.agente + emulati(25)
        self.spegnimento = emulati(60)
        self.qemu = emulati(10)
        self.fermata = max(self.arresto, self.spegnimento) + self.qemu
        self.pronto = emulati(90)


def nell_ospite():
    """Vero solo nell'agente dell'ospite: figlio di init, con il kernel
    avviato da ospite.py.  Altrove fermare "ogni processo" vorrebbe dire
    quelli di chi lo esegue."""
    try:
        with open("/proc/cmdline") as file:
            return os.getppid() == 1 and SEGNO_OSPITE in file.read().split()
    except OSError:
        return False


def porta():
    for nome in glob.glob("/sys/class/virtio-ports/*/name"):
        with open(nome) as file:
            if file.read().strip() == "ordina":
                return "/dev/" + os.path.basename(os.path.dirname(nome))
    raise SystemExit("agente: nessuna porta virtio-serial 'ordina'")


def scrivi_tutto(fd, dati):
    while dati:
        dati = dati[os.write(fd, dati):]


def messaggio(tipo, dati=b""):
    return INTESTAZIONE.pack(tipo, len(dati)) + dati


def manda(fd, tipo, dati=b""):
    scrivi_tutto(fd, messaggio(tipo, dati))


def separa(ricevuto):
    """I messaggi interi in ricevuto, come (tipo, corpo), e quanto resta."""
    messaggi = []
    while len(ricevuto) >= INTESTAZIONE.size:
        tipo, lunghezza = INTESTAZIONE.unpack_from(ricevuto)
        fine = INTESTAZIONE.size + lunghezza
        if len(ricevuto) < fine:
            break
        messaggi.append((tipo, ricevuto[INTESTAZIONE.size:fine]))
        ricevuto = ricevuto[fine:]
    return messaggi, ricevuto


class RichiestaSbagliata(Exception):
    pass


def controlla(richiesta):
    """Ogni campo della richiesta c'e' ed e' del tipo giusto."""
    if not isinstance(richiesta, dict):
        raise RichiestaSbagliata("non e' un oggetto JSON")
    tipi = {"argv": list, "cartella": str, "ambiente": dict, "ingresso": bool,
            "unite": bool, "utente": list, "condivise": list, "protette": list,
            "coperte": list}
    for campo, tipo in tipi.items():
        if not isinstance(richiesta.get(campo), tipo):
            raise RichiestaSbagliata(f"manca {campo}, o non e' {tipo.__name__}")
    argv, ambiente = richiesta["argv"], richiesta["ambiente"]
    if not argv:
        raise RichiestaSbagliata("argv e' vuoto")
    testi = (argv + list(ambiente) + list(ambiente.values()) + richiesta["condivise"]
             + richiesta["protette"] + richiesta["coperte"])
    if not all(isinstance(testo, str) and "\0" not in testo for testo in testi):
        raise RichiestaSbagliata("argv, ambiente, condivise, protette e coperte vogliono "
                                 "testi senza NUL")
    fattore = richiesta.get("fattore", FATTORE_OSPITE)
    if (isinstance(fattore, bool) or not isinstance(fattore, (int, float))
            or not 0 < fattore < float("inf")):
        raise RichiestaSbagliata("fattore vuole un numero maggiore di zero")
    utente = richiesta["utente"]
    if (len(utente) != 3 or not all(isinstance(i, int) for i in utente[:2])
            or not all(isinstance(i, int) for i in utente[2])):
        raise RichiestaSbagliata("utente vuole [uid, gid, [gruppi]]")


def monta(richiesta):
    """Da root dell'ospite: le cartelle condivise ai loro percorsi, le
    cartelle dell'ospite che vi stanno (protette) in sola lettura (il
    kernel e l'initramfs che gireranno da root) e la casa del comando."""
    uid, gid, _ = richiesta["utente"]
    os.chown(CASA, uid, gid)
    # Wine di Debian tiene la cartella del suo wineserver in /run/user/UID,
    # se c'e'; altrimenti ne scrive il nome in un file di sola lettura nel
    # prefisso, che un utente senza root non riesce a creare su 9p in cache.
    # Prima delle cartelle condivise, che possono starci dentro.
    utente = f"/run/user/{uid}"
    os.makedirs(utente, mode=0o700)
    os.chown(utente, uid, gid)
    for numero, cartella in enumerate(richiesta["condivise"]):
        os.makedirs(cartella, exist_ok=True)
        subprocess.run(["mount", "-t", "9p", "-o",
                        "trans=virtio,version=9p2000.L,msize=262144,cache=loose",
                        f"condivisa{numero}", cartella], check=True)
    for protetta in richiesta["protette"]:
        if os.path.isdir(protetta):
            subprocess.run(["mount", "--bind", protetta, protetta], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", protetta], check=True)
    # Le coperte, ciascuna sotto una sua copia in memoria (overlay): il
    # comando vi scrive, e di cio' che scrive fuori non arriva nulla.  La
    # cartella vera si monta prima in /run, dove il suo percorso, che puo'
    # avere virgole e due punti, non entra nelle opzioni di overlay.
    # Una che non c'e' (tolta dopo la richiesta, o non condivisa) ferma il
    # comando: senza la copia scriverebbe nella cartella vera.
    for numero, coperta in enumerate(richiesta["coperte"]):
        stato = os.stat(coperta)
        copia = f"{COPIE}/{numero}"
        for parte in ("sotto", "sopra", "lavoro"):
            os.makedirs(f"{copia}/{parte}", mode=0o700)
        os.chown(f"{copia}/sopra", stato.st_uid, stato.st_gid)
        os.chmod(f"{copia}/sopra", stato.st_mode & 0o7777)
        subprocess.run(["mount", "--bind", coperta, f"{copia}/sotto"], check=True)
        subprocess.run(["mount", "-t", "overlay", "-o",
                        f"lowerdir={copia}/sotto,upperdir={copia}/sopra,workdir={copia}/lavoro",
                        COPIA, coperta], check=True)


class Comando:
    def __init__(self, fd, richiesta):
        self.fd = fd
        self.attese = Attese(richiesta.get("fattore", FATTORE_OSPITE))
        self.ingresso = b""
        self.fine_ingresso = False
        self.fine = None
        uid, gid, gruppi = richiesta["utente"]
        self.processo = subprocess.Popen(
            richiesta["argv"], cwd=richiesta["cartella"],
            env=dict(richiesta["ambiente"], **AMBIENTE),
            stdin=subprocess.PIPE if richiesta["ingresso"] else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if richiesta["unite"] else subprocess.PIPE,
            start_new_session=True, user=uid, group=gid,
            extra_groups=gruppi if os.geteuid() == 0 else None)
        self.flussi = {self.processo.stdout.fileno(): b"1"}
        if not richiesta["unite"]:
            self.flussi[self.processo.stderr.fileno()] = b"2"
        if self.processo.stdin:
            os.set_blocking(self.processo.stdin.fileno(), False)

    def da_scrivere(self):
        """Lo standard input del comando, se c'e' qualcosa da dargli."""
        stdin = self.processo.stdin
        if stdin and not stdin.closed and (self.ingresso or self.fine_ingresso):
            return [stdin.fileno()]
        return []

    def ricevi_ingresso(self, dati):
        if self.fine_ingresso:
            return
        if dati:
            self.ingresso += dati
        else:
            self.fine_ingresso = True

    def scrivi_ingresso(self):
        stdin = self.processo.stdin
        try:
            if self.ingresso:
                self.ingresso = self.ingresso[os.write(stdin.fileno(), self.ingresso):]
                if not self.ingresso:
                    manda(self.fd, b"A")
        except BlockingIOError:
            return
        except BrokenPipeError:
            # Il comando non legge piu': il resto non serve, e fuori non
            # se ne legge altro.
            self.ingresso = b""
            self.fine_ingresso = True
        if self.fine_ingresso and not self.ingresso:
            stdin.close()

    def leggi(self, flusso):
        dati = os.read(flusso, 65536)
        if dati:
            manda(self.fd, self.flussi[flusso], dati)
        else:
            del self.flussi[flusso]

    def stato(self):
        """Lo stato del comando, o None finche' non e' finito.  Chi lascia
        in sottofondo un processo con i flussi del comando non lo fa
        aspettare per sempre: finito il comando, si legge ancora per
        poco."""
        stato = self.processo.poll()
        if stato is None:
            return None
        if self.fine is None:
            self.fine = time.monotonic() + self.attese.flussi
        if self.flussi and time.monotonic() < self.fine:
            return None
        return 128 - stato if stato < 0 else stato

    def termina(self, attesa=0):
        """Il comando finito, con il suo gruppo di processi: SIGTERM e
        attesa secondi per finire da se', poi SIGKILL."""
        if self.processo.poll() is not None:
            return
        if attesa:
            os.killpg(self.processo.pid, signal.SIGTERM)
            try:
                self.processo.wait(attesa)
                return
            except subprocess.TimeoutExpired:
                pass
        os.killpg(self.processo.pid, signal.SIGKILL)
        self.processo.wait()


def rifiuta(fd, motivo):
    manda(fd, b"2", f"agente: {motivo}\n".encode())
    manda(fd, b"F", b"127")


def richiesta_da(fd):
    """Il corpo della richiesta, il primo messaggio; None se fuori non c'e'
    piu' nessuno."""
    ricevuto = b""
    while True:
        dati = os.read(fd, 65536)
        if not dati:
            return None, b""
        messaggi, ricevuto = separa(ricevuto + dati)
        if messaggi:
            resto = b"".join(messaggio(tipo, corpo) for tipo, corpo in messaggi[1:])
            tipo, corpo = messaggi[0]
            return corpo if tipo == b"R" else b"", resto + ricevuto


def avvia(fd, corpo, di_sistema):
    """Il comando della richiesta, avviato, con le cartelle montate se
    di_sistema; None se non parte, e allora chi chiede ha gia' la sua
    risposta."""
    try:
        richiesta = json.loads(corpo)
        controlla(richiesta)
        if di_sistema:
            monta(richiesta)
        return Comando(fd, richiesta)
    except ValueError as errore:
        rifiuta(fd, f"richiesta non valida: non e' JSON: {errore}")
    except RichiestaSbagliata as errore:
        rifiuta(fd, f"richiesta non valida: {errore}")
    except Exception as errore:  # pylint: disable=broad-except
        rifiuta(fd, str(errore))
    return None


def esegui(fd, di_sistema):
    manda(fd, b"P")
    corpo, ricevuto = richiesta_da(fd)
    comando = avvia(fd, corpo, di_sistema) if corpo is not None else None
    if comando is None:
        return
    try:
        stato = segui(fd, comando, ricevuto)
    finally:
        comando.termina()
        for flusso in (comando.processo.stdin, comando.processo.stdout,
                       comando.processo.stderr):
            try:
                if flusso:
                    flusso.close()
            except OSError:
                pass
        # Anche se la porta si guasta a meta': i tempi sono quelli della
        # richiesta, non quelli a riposo.
        if di_sistema:
            ferma_rimasti(comando.attese)
    # Lo stato arriva fuori solo quando le cartelle condivise hanno avuto
    # tutte le scritture e sono smontate.
    if di_sistema:
        non_smontate = smonta(comando.attese.smonta)
        if non_smontate:
            manda(fd, b"2", f"agente: non riesco a smontare {non_smontate}\n".encode())
            stato = 125
    if stato is not None:
        manda(fd, b"F", str(stato).encode())


def segui(fd, comando, ricevuto):
    """Inoltra ingresso e uscite del comando fino al suo stato; None se
    fuori non c'e' piu' nessuno, e allora il comando e' fermato."""
    # Cio' che e' arrivato con la richiesta e' gia' ingresso del comando.
    messaggi, ricevuto = separa(ricevuto)
    while True:
        for tipo, dati in messaggi:
            if tipo == b"0":
                comando.ricevi_ingresso(dati)
            elif tipo == b"T":
                comando.termina(comando.attese.termina)
        pronti, pronti_a_scrivere, _ = select.select(
            [fd] + list(comando.flussi), comando.da_scrivere(), [], 0.1)
        for flusso in pronti:
            if flusso != fd:
                comando.leggi(flusso)
        if pronti_a_scrivere:
            comando.scrivi_ingresso()
        stato = comando.stato()
        if stato is not None:
            return stato
        messaggi = []
        if fd in pronti:
            dati = os.read(fd, 65536)
            if not dati:
                # Fuori non c'e' piu' nessuno: come T, ma lo stato non
                # lo aspetta nessuno.
                comando.termina(comando.attese.termina)
                return None
            messaggi, ricevuto = separa(ricevuto + dati)


def condivise_montate(montaggi):
    """I punti in cui sono montate le cartelle condivise, e le copie in
    memoria che le coprono, da montaggi (il contenuto di /proc/self/mounts),
    nell'ordine del montaggio.  Restano
    byte, che possono non essere UTF-8; lo spazio, il tab, l'a capo e la
    barra rovescia vi sono in ottale."""
    montate = []
    for riga in montaggi.splitlines():
        sorgente, punto, tipo = riga.split()[:3]
        if ((tipo == b"9p" and sorgente.startswith(b"condivisa"))
                or (tipo == b"overlay" and sorgente == COPIA.encode())):
            montate.append(re.sub(rb"\\([0-7]{3})",
                                  lambda cifre: bytes([int(cifre.group(1), 8)]), punto))
    return montate


def smonta(attesa, montaggi="/proc/self/mounts"):
    """Smonta le cartelle condivise, le ultime montate per prime; restituisce
    l'errore di umount, se c'e'.  Un processo ucciso che sta ancora
    chiudendo i suoi file (con la macchina carica, anche per secondi) tiene
    occupata la cartella: si riprova fino ad attesa secondi."""
    with open(montaggi, "rb") as file:
        montate = condivise_montate(file.read())
    scadenza = time.monotonic() + attesa
    for punto in reversed(montate):
        while True:
            esito = subprocess.run([b"umount", punto], capture_output=True, check=False)
            if esito.returncode == 0:
                break
            if time.monotonic() > scadenza:
                return esito.stderr.decode(errors="replace").strip() or os.fsdecode(punto)
            time.sleep(0.5)
    return None


def ferma_rimasti(attese):
    """Ogni processo dell'ospite, tranne init e l'agente, ha un SIGTERM e
    attese.rimasti secondi per finire, poi SIGKILL; le scritture in memoria
    vanno sui dischi."""
    def rimasti():
        vivi = []
        for voce in os.listdir("/proc"):
            if voce.isdigit() and int(voce) not in (1, os.getpid()):
                try:
                    with open(f"/proc/{voce}/cmdline", "rb") as file:
                        if file.read(1):
                            vivi.append(int(voce))
                except OSError:
                    pass
        return vivi
    for segnale, attesa in ((signal.SIGTERM, attese.rimasti),
                            (signal.SIGKILL, attese.uccisi)):
        if not rimasti():
            break
        os.kill(-1, segnale)
        scadenza = time.monotonic() + attesa
        while rimasti() and time.monotonic() < scadenza:
            time.sleep(0.1)
    os.sync()


def principale(argomenti):
    if argomenti == ["-"]:
        esegui(0, False)
    elif argomenti:
        sys.exit(__doc__[__doc__.index("Uso:"):].rstrip())
    elif not nell_ospite():
        sys.exit("agente: non sono l'agente di un ospite avviato da ospite.py: "
                 "non eseguo nulla e non fermo nessun processo")
    else:
        # Senza un comando partito non c'e' nessun processo da fermare.
        esegui(os.open(porta(), os.O_RDWR), True)


if __name__ == "__main__":
    principale(sys.argv[1:])
