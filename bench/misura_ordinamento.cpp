/*
 * ordinamento_vettore contro std::sort su dieci valori, la capienza del
 * programma.  Ogni iterazione ordina una copia fresca: la copia costa uguale
 * ai due e tiene lontano il caso gia' ordinato dalla seconda iterazione in poi.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include <benchmark/benchmark.h>

#include "ordinamento.h"

namespace {

using Dieci = std::array<std::int32_t, 10>;

Dieci
casuali()
{
	std::mt19937 generatore(20261215);
	std::uniform_int_distribution<std::int32_t> valore(-1000, 1000);
	Dieci v;

	for (std::int32_t &elemento : v)
		elemento = valore(generatore);
	return v;
}

Dieci
crescenti()
{
	Dieci v;

	for (std::size_t i = 0; i < v.size(); i++)
		v[i] = static_cast<std::int32_t>(i);
	return v;
}

Dieci
decrescenti()
{
	Dieci v = crescenti();

	std::reverse(v.begin(), v.end());
	return v;
}

void
con_std_sort(std::int32_t *vettore, std::int32_t dimensione)
{
	std::sort(vettore, vettore + dimensione);
}

template <void (*ordina)(std::int32_t *, std::int32_t), Dieci (*ingresso)()>
void
misura(benchmark::State &stato)
{
	const Dieci originale = ingresso();

	for (auto _ : stato) {
		Dieci v = originale;
		benchmark::DoNotOptimize(v.data());
		ordina(v.data(), static_cast<std::int32_t>(v.size()));
		benchmark::ClobberMemory();
	}
}

BENCHMARK(misura<ordinamento_vettore, casuali>)
    ->Name("ordinamento_vettore/casuali");
BENCHMARK(misura<con_std_sort, casuali>)->Name("std_sort/casuali");
BENCHMARK(misura<ordinamento_vettore, crescenti>)
    ->Name("ordinamento_vettore/crescenti");
BENCHMARK(misura<con_std_sort, crescenti>)->Name("std_sort/crescenti");
BENCHMARK(misura<ordinamento_vettore, decrescenti>)
    ->Name("ordinamento_vettore/decrescenti");
BENCHMARK(misura<con_std_sort, decrescenti>)->Name("std_sort/decrescenti");

}

BENCHMARK_MAIN();
