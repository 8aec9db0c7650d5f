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

template <Dieci (*ingresso)()>
void
con_ordinamento_vettore(benchmark::State &stato)
{
	const Dieci originale = ingresso();

	for (auto _ : stato) {
		Dieci v = originale;
		benchmark::DoNotOptimize(v.data());
		ordinamento_vettore(v.data(), static_cast<std::int32_t>(v.size()));
		benchmark::ClobberMemory();
	}
}

template <Dieci (*ingresso)()>
void
con_std_sort(benchmark::State &stato)
{
	const Dieci originale = ingresso();

	for (auto _ : stato) {
		Dieci v = originale;
		benchmark::DoNotOptimize(v.data());
		std::sort(v.begin(), v.end());
		benchmark::ClobberMemory();
	}
}

BENCHMARK(con_ordinamento_vettore<casuali>)->Name("ordinamento_vettore/casuali");
BENCHMARK(con_std_sort<casuali>)->Name("std_sort/casuali");
BENCHMARK(con_ordinamento_vettore<crescenti>)->Name("ordinamento_vettore/crescenti");
BENCHMARK(con_std_sort<crescenti>)->Name("std_sort/crescenti");
BENCHMARK(con_ordinamento_vettore<decrescenti>)->Name("ordinamento_vettore/decrescenti");
BENCHMARK(con_std_sort<decrescenti>)->Name("std_sort/decrescenti");

}

BENCHMARK_MAIN();
