"""Il rilascio (o un altro COMANDO) in un namespace dei PID suo, che .ci/run
avvia accanto agli altri workflow e ferma se qualcosa fallisce.

Uso: rilascio_a_parte.py [--build CARTELLA]... [--limite S] [--wineserver WINESERVER] -- COMANDO...

Ogni processo che il comando avvia, anche in una sessione sua o con un
ambiente suo, sta nel namespace: quando ne finisce l'init (questo stesso
file, con --dentro), il kernel uccide tutti gli altri, e non c'e' numero
di processo da riusare.  Finito il comando, si aspetta che finisca ogni
suo processo.  Con SIGTERM (o SIGINT, SIGHUP) qui: prima wineserver -k per
il prefisso di Wine di ogni build (CARTELLA/wine), il cui wineserver resta
acceso finche' non lo si ferma, poi SIGTERM al gruppo di processi del
comando, e si aspetta ogni suo processo.  Le due attese hanno un limite:
chi c'e' ancora dopo muore con il namespace, e lo si dice.

Il limite, se --limite non lo da', e' la fermata di un ospite
(esegui_windows/ospite/agente.py, Attese) al fattore che il rilascio da' a
ospite.py, quello dell'ospite per ORDINA_LENTEZZA nel CMakeCache.txt
di ogni build (la piu' grande; 1, il valore di cmake/moduli/attese.cmake,
se la build non e' ancora configurata), piu' MARGINE: i clienti dell'ospite fermano ciascuno
il suo in quel tempo, e qemu muore con il suo cliente.

Esce con lo stato del comando (128 piu' il segnale che l'ha finito), 1 se
e' riuscito ma qualcuno dei suoi processi e' stato ucciso, 137 se il
comando stesso e' stato ucciso.  I messaggi vanno sullo standard error.
"""

import argparse
import contextlib
import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import time

SORGENTI = pathlib.Path(__file__).resolve().parent.parent
# Oltre la fermata dell'ospite, per l'uscita di Python, di ctest e di cmake
# con la macchina carica: quanto le dava il vecchio limite di 120 s.
MARGINE = 18
SEGNALI = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def lentezza_di(build):
    """ORDINA_LENTEZZA della build, 1 se non e' configurata."""
    try:
        cache = (build / "CMakeCache.txt").read_text(errors="replace")
    except FileNotFoundError:
        return 1
    trovato = re.search(r"^ORDINA_LENTEZZA(?::\w+)?=([0-9]+)$", cache, re.MULTILINE)
    return int(trovato.group(1)) if trovato else 1


def limite_di(builds):
    sys.path.insert(0, str(SORGENTI / "esegui_windows/ospite"))
    import agente  # pylint: disable=import-outside-toplevel
    lentezza = max((lentezza_di(build) for build in builds), default=1)
    return agente.Attese(agente.FATTORE_OSPITE * lentezza).fermata + MARGINE


def dentro(fd_stato, comando):
    """L'init del namespace: avvia il comando in un gruppo di processi suo,
    raccoglie ogni processo che vi resta orfano e dice fuori, sul
    descrittore fd_stato, quando e' pronto a ricevere SIGTERM (un init non
    riceve i segnali per cui non ha un gestore) e con che stato il comando
    e' finito.  Esce quando nel namespace non resta nessun altro."""
    ricevuti = []
    principale = None

    def ferma(segnale, _):
        ricevuti.append(segnale)
        if principale is not None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(principale.pid, signal.SIGTERM)
    signal.signal(signal.SIGTERM, ferma)
    os.write(fd_stato, b"pronto\n")
    try:
        principale = subprocess.Popen(comando, process_group=0)
    except OSError as errore:
        print(f"rilascio_a_parte: {comando[0]}: {errore.strerror}", file=sys.stderr)
        os.write(fd_stato, b"esito 127\n")
        return 127
    if ricevuti:
        ferma(ricevuti[0], None)
    esito = 1
    while True:
        try:
            pid, stato = os.wait()
        except ChildProcessError:
            return esito
        if pid == principale.pid:
            esito = os.waitstatus_to_exitcode(stato)
            esito = 128 - esito if esito < 0 else esito
            os.write(fd_stato, f"esito {esito}\n".encode())


def pidfd_di_init(unshare):
    """Un pidfd dell'init del namespace, il figlio di unshare; None se e'
    gia' finito.  Il numero e' ancora tra i figli di unshare dopo
    pidfd_open: il pidfd e' dell'init, non di chi ne avesse riusato il
    numero."""
    figli = pathlib.Path(f"/proc/{unshare.pid}/task/{unshare.pid}/children")
    while unshare.poll() is None:
        numeri = figli.read_text().split()
        if numeri:
            with contextlib.suppress(ProcessLookupError):
                pidfd = os.pidfd_open(int(numeri[0]))
                if numeri[0] in figli.read_text().split():
                    return int(numeri[0]), pidfd
                os.close(pidfd)
        time.sleep(0.01)
    return None, None


def rimasti_nel_namespace(init):
    """I processi del namespace di init, tranne init, per dirli."""
    try:
        namespace = os.readlink(f"/proc/{init}/ns/pid")
    except OSError:
        return []
    rimasti = []
    for processo in pathlib.Path("/proc").iterdir():
        if not processo.name.isdigit() or processo.name == str(init):
            continue
        with contextlib.suppress(OSError):
            if os.readlink(processo / "ns/pid") == namespace:
                comando = (processo / "cmdline").read_bytes().replace(b"\0", b" ")
                rimasti.append(f"{processo.name}: {comando.decode(errors='replace').strip()}")
    return rimasti


class Rilascio:
    """Il comando nel suo namespace, visto da fuori."""

    def __init__(self, scelte):
        self.scelte = scelte
        self.builds = [pathlib.Path(build) for build in scelte.build]
        self.esito = None
        self.pronto = False
        self.fermato = False
        self.terminato = False
        self.uccisi = False
        self.scadenza = None
        self.letto = b""

    def limite(self):
        return self.scelte.limite if self.scelte.limite is not None else limite_di(self.builds)

    def aspetta_entro(self, secondi):
        scadenza = time.monotonic() + secondi
        self.scadenza = scadenza if self.scadenza is None else min(self.scadenza, scadenza)

    def leggi_stato(self, fd):
        """Le righe dell'init; False alla fine del tubo."""
        dati = os.read(fd, 4096)
        self.letto += dati
        *righe, self.letto = self.letto.split(b"\n")
        for riga in righe:
            if riga == b"pronto":
                self.pronto = True
            elif riga.startswith(b"esito "):
                self.esito = int(riga.split()[1])
                self.aspetta_entro(self.limite())
        return bool(dati)

    def spegni_wine(self):
        for build in self.builds:
            prefisso = build / "wine"
            if not prefisso.is_dir():
                continue
            try:
                subprocess.run([self.scelte.wineserver, "-k"], check=False, timeout=self.limite(),
                               env=dict(os.environ, WINEPREFIX=str(prefisso.resolve())))
            except (OSError, subprocess.TimeoutExpired) as errore:
                print(f"rilascio_a_parte: wineserver -k per {prefisso}: {errore}", file=sys.stderr)

    def esegui(self):
        stato, stato_suo = os.pipe()
        sveglia, sveglia_sua = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        richiesti = []
        signal.set_wakeup_fd(sveglia_sua)
        for segnale in SEGNALI:
            signal.signal(segnale, lambda segnale, _: richiesti.append(segnale))
        unshare = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
             sys.executable, __file__, "--dentro", str(stato_suo), "--", *self.scelte.comando],
            pass_fds=[stato_suo])
        os.close(stato_suo)
        init, fine_init = pidfd_di_init(unshare)
        da_vedere = [stato, sveglia] + ([fine_init] if fine_init is not None else [])
        while fine_init is not None:
            attesa = None if self.scadenza is None else max(0, self.scadenza - time.monotonic())
            pronti, _, _ = select.select(da_vedere, [], [], attesa)
            if sveglia in pronti:
                with contextlib.suppress(BlockingIOError):
                    os.read(sveglia, 64)
            if stato in pronti and not self.leggi_stato(stato):
                da_vedere.remove(stato)
            if richiesti and not self.fermato:
                self.fermato = True
                self.spegni_wine()
                self.aspetta_entro(self.limite())
            if self.fermato and self.pronto and not self.terminato:
                self.terminato = True
                signal.pidfd_send_signal(fine_init, signal.SIGTERM)
            if fine_init in pronti:
                break
            if self.scadenza is not None and time.monotonic() >= self.scadenza:
                self.uccidi(unshare, init, fine_init)
                break
        while self.leggi_stato(stato):
            pass
        unshare.wait()
        if self.esito is None:
            self.esito = 128 + signal.SIGKILL if self.uccisi else (unshare.returncode or 1)
        elif self.uccisi and self.esito == 0:
            self.esito = 1
        return self.esito

    def uccidi(self, unshare, init, fine_init):
        rimasti = rimasti_nel_namespace(init)
        print(f"rilascio_a_parte: ancora accesi dopo {self.limite()} s, uccisi con il loro "
              f"namespace:\n  " + "\n  ".join(rimasti), file=sys.stderr, flush=True)
        # unshare, ancora figlio di questo processo, muore, e con lui l'init
        # (--kill-child); il pidfd dell'init si legge quando il kernel ha
        # finito anche ogni altro processo del namespace.
        unshare.kill()
        select.select([fine_init], [], [])
        self.uccisi = True


def principale(argv):
    if argv[:1] == ["--dentro"]:
        return dentro(int(argv[1]), argv[3:])
    argomenti = argparse.ArgumentParser(usage=__doc__[__doc__.index("Uso:") + 5:].split("\n")[0])
    argomenti.add_argument("--build", action="append", default=[])
    argomenti.add_argument("--limite", type=float)
    argomenti.add_argument("--wineserver", default="/usr/lib/wine/wineserver")
    argomenti.add_argument("comando", nargs="+")
    return Rilascio(argomenti.parse_args(argv)).esegui()


if __name__ == "__main__":
    sys.exit(principale(sys.argv[1:]))
