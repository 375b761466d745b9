// Placement and output road of a compile: candidate ordering, the knapsack that
// fills one DSP, the placement passes, connections and address allocation,
// control addresses, memory images and the loader file of each DSP.
//
// The driver calls, in this order:
//   first_dsp_pass(...); middle_dsps_pass(...); last_dsp_pass(...);
//   int result = check_for_unplaced_modules(spModIdxV);
// all with the members of compile_context. The passes fill the overlay, the
// usage figures of the handle and write one loader file per DSP.
// The other functions are the single steps, declared here for their tests.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compile_context.h"
#include "pipeline_log.h"
#include "tables.h"
#include "tavrinocompilerinterface/dsp_overlay.h"
#include "tavrinocompilerinterface/output_handle.h"

namespace lumeko::devices::tavrinocompiler {

namespace ovl = tavrinocompilerinterface::dsp_overlay;
using tavrinocompilerinterface::output_handle;

using dsp_list_t = std::list<dsp_t>;
using dsp_iter_t = std::list<dsp_t>::iterator;
using module_vec_t = std::vector<std::shared_ptr<Module>>;
using cand_vec_t = std::vector<cand_entry_t>;
using pos_vec_t = std::vector<uint32_t>;
using pos_vv_t = std::vector<std::vector<uint32_t>>;

// Candidate position or bit position that is "not set".
inline constexpr uint32_t NO_POS = 0xFFFFFFFFu;

// ---- placement passes (driver entry points) ----
void first_dsp_pass(dsp_list_t& dspList, cand_vec_t& spModIdxV, module_graph_t& graph, module_vec_t& modulePV,
                    const dist_grps_t& dist_grps, uint32_t longestDistance, pos_vec_t& candPosV,
                    std::vector<con_node_t>& conNodeV, ovl::overlay& overlay, output_handle& handle);
void middle_dsps_pass(dsp_list_t& dspList, cand_vec_t& spModIdxV, module_graph_t& graph, module_vec_t& modulePV,
                      const dist_grps_t& dist_grps, uint32_t longestDistance, pos_vec_t& candPosV,
                      std::vector<con_node_t>& conNodeV, ovl::overlay& overlay, output_handle& handle);
void last_dsp_pass(dsp_list_t& dspList, cand_vec_t& spModIdxV, module_graph_t& graph, module_vec_t& modulePV,
                   const dist_grps_t& dist_grps, uint32_t longestDistance, pos_vec_t& candPosV,
                   std::vector<con_node_t>& conNodeV, ovl::overlay& overlay, output_handle& handle);
// 0 when every candidate is placed, else -1 (one error line per unplaced module).
int check_for_unplaced_modules(const cand_vec_t& spModIdxV);

// ---- single steps ----
void solve_dsp(dsp_list_t& dspList, dsp_iter_t d, cand_vec_t& spModIdxV, module_graph_t& graph,
               module_vec_t& modulePV, const dist_grps_t& dist_grps, uint32_t longestDistance, pos_vec_t& candPosV,
               std::vector<con_node_t>& conNodeV, ovl::overlay& overlay, output_handle& handle);
void check_store_knapsack_result(dsp_t& d, cand_vec_t& spModIdxV);
// Copies an arriving signal needs on DSP 5 besides its copy module: one per
// further input of the Output module that reads it.
uint32_t further_physical_outputs(const std::vector<con_node_t>& conNodeV, const module_vec_t& modulePV, uint32_t a);

// candidate ordering
bool compare_forward(cand_entry_t a, cand_entry_t b);
bool compare_backward(cand_entry_t a, cand_entry_t b);
void sort_spModIdxV(bool forward, const module_graph_t& graph, const module_vec_t& modulePV,
                    const dist_grps_t& dist_grps,
                    uint32_t longestDistance, cand_vec_t& spModIdxV, const std::vector<uint32_t>& capacity);
void build_cand_pos(const module_graph_t& graph, const cand_vec_t& spModIdxV, pos_vec_t& candPosV);
void build_pred_succ(bool forward, const module_graph_t& graph, const cand_vec_t& spModIdxV,
                     const pos_vec_t& candPosV, pos_vv_t& predCandVV, pos_vv_t& succCandVV);

// knapsack
void mark_algo_input_readers(const dsp_t& d, const cand_vec_t& spModIdxV, const pos_vv_t& predCandVV);
void solve_knapsack(dsp_t& d, const cand_vec_t& spModIdxV, const module_graph_t& graph, const pos_vec_t& candPosV,
                    const pos_vv_t& predCandVV, const pos_vv_t& succCandVV, const std::vector<con_node_t>& conNodeV);
float fraction_fitting(const std::vector<uint32_t>& r, const std::vector<uint32_t>& w, const std::vector<uint32_t>& m);
void handle_output_related_copy_modules_on_output_dsp(uint32_t u, const cand_vec_t& spModIdxV,
                                                      const pos_vv_t& predCandVV,
                                                      const std::vector<con_node_t>& conNodeV);

// connections and allocators (each failure logs two lines and throws)
void connect_dsp(dsp_list_t& dspList, dsp_iter_t d, cand_vec_t& spModIdxV, module_vec_t& modulePV,
                 std::vector<con_node_t>& conNodeV, ovl::overlay& overlay, output_handle& handle);
uint32_t getAlgoOutAddr(dsp_t& d, uint32_t n);
uint32_t getPatchPointAddr(dsp_t& d, uint32_t n);
uint32_t getMeterMemAddr(dsp_t& d, uint32_t n);
uint32_t getDelayMemAddr(dsp_t& d, uint32_t n);
bool populate_Output_Addresses_Consec_Ascending(uint32_t m, dsp_t& d, const module_vec_t& modulePV,
                                                const std::vector<con_node_t>& conNodeV);
// Appends the three usage percentages of d; extraCopies are copies made besides copyModuleM.
void record_usage(const dsp_t& d, output_handle& handle, uint32_t extraCopies = 0);
// The same sums against d's capacity: logs a line for each figure above 100 % and
// then throws, since such a DSP cannot run.
void check_usage_within_capacity(const dsp_t& d, uint32_t extraCopies = 0);

// control addresses, memory images, loader file
void calculate_param_mem_addrs(dsp_t& d, uint32_t I, uint32_t i0, uint32_t O, uint32_t j0, uint32_t b, uint32_t p,
                               uint32_t o, const cand_vec_t& spModIdxV, const std::shared_ptr<ovl::module>& e);
void store_modules_prog_param_mem(dsp_iter_t d, const cand_vec_t& spModIdxV, module_vec_t& modulePV,
                                  ovl::overlay& overlay);
// Appends the copy modules, the modules, the post-amble and the padding, then writes the file.
void write_loader_file(dsp_iter_t d, const cand_vec_t& spModIdxV, module_vec_t& modulePV, ovl::overlay& overlay,
                       output_handle& handle);
// Full path of a DSP's loader file inside the directory (which ends in a separator).
std::string loader_file_path(const std::string& directory, uint32_t dspId);
// Writes the loader file of d's images to path; d.progMemV must be complete and even.
void write_loader_text(const dsp_t& d, const std::string& path);

}  // namespace lumeko::devices::tavrinocompiler
