#ifndef PAUSA_H
#define PAUSA_H

/*
 * Attende che l'utente prema un tasto, come il comando PAUSE della console
 * di Windows.  Dove l'invito lo scrive la pausa, un errore nello scriverlo
 * finisce in errore_scrittura; su Windows lo scrive cmd.exe, non la pausa.
 */
void attendi_tasto(int &errore_scrittura);

#endif
